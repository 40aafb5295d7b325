// The inspector's report as one JSON object (--json FILE), for the release
// scripts, which read facts from it and never from the text report. Fields:
//   image, image_sha256, readable (false: not a PE32 image), checksum {stored, computed, matches}
//   version ("A.B.C.D" or null), version_strings {key: value}
//   route ("patch", "cabinet", "plain", "none")
//   payload [{type, name, bytes, language, sha256 (null when outside the file)}]
//   archive {name, sha256} or null
//   setup_program {from, description, sha256, elevation (null or the level)} or null
//   setup_patch_sha256 (the patch route's "setup" resource) or null
//   certificate_table {present, offset, size}
//   signatures [{index, nested, signer, issuer, signer_sha256 (64 lower-case hex),
//                signer_subject_rfc2253, signer_certificate (PEM), digest_algorithm,
//                signed_digest, image_digest, digest_matches, checked,
//                verified, error, timestamp {present, kind, time, authority,
//                checked, verified, error}}], the primary first
//   problems [text], one per broken rule; warnings [text]
//   rules_kept (problems is empty)
//   signatures_checked (trust files were given), signatures_verified (every
//   signature verified, and there is one; false when not checked)
//   expected_signer: null when none was given, else {sha256 (lower-case hex
//   or null), subject (or null), matches (the primary signature's signer)}
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "payload_rules.h"
#include "pe_image.h"

namespace inspector {

// For a file that is no readable PE32 image: the same fields, with
// readable false, the reason as the one problem, and no facts.
bool WriteUnreadableJsonReport(const std::string& out, const char* image, const std::vector<unsigned char>& file,
                               const std::string& problem, const TrustFiles& trust);

// Writes the report; false when the file cannot be written whole.
bool WriteJsonReport(const std::string& out, const char* image, const std::vector<unsigned char>& file,
                     const ImageFacts& facts, const Inspection& in, const TrustFiles& trust);

// A JSON string literal of text (control characters escaped).
std::string JsonString(const std::string& text);

}  // namespace inspector
