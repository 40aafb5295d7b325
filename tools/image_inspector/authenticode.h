// The image's Authenticode signatures as Windows reads them: the
// certificate table that data directory 4 names, its one WIN_CERTIFICATE
// entry holding a PKCS #7 SignedData (the primary signature), and the
// signatures nested in it (an unauthenticated attribute of its signer).
// Each signature names the digest of the image it signs (in its
// SpcIndirectData content); that digest is compared with the image's own
// Authenticode digest, computed here over every byte of the file but the
// checksum field, the certificate table's directory entry and the table.
// Since the table itself is outside that digest, only its layout can show
// what else it holds: it must hold exactly its one entry, 8-byte aligned,
// with at most the 7 zero bytes of padding that alignment needs, and end
// where the file ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pe_image.h"

namespace inspector {

struct TimestampFacts {
  bool present = false;
  std::string kind;       // "RFC 3161" or "legacy countersignature"
  std::string time;       // "Dec 30 12:23:32 2026 GMT"
  int64_t unix_time = 0;  // the same, in seconds, once checked
  std::string authority;  // the subject of the certificate that signed it
  bool checked = false;   // verified against a given set of roots
  bool verified = false;
  std::string error;  // why it did not verify, when checked
  // The SHA-256 fingerprints of the certificates on the authority's
  // verified chain, when they come from the signature (a legacy
  // countersignature's do).
  std::vector<std::string> chain_sha256;
};

struct SignatureFacts {
  bool nested = false;
  bool readable = false;  // a PKCS #7 SignedData with SpcIndirectData content
  std::string signer;     // the signer certificate's subject, "/CN=..."
  std::string issuer;
  std::string signer_sha256;           // the signer certificate's SHA-256 fingerprint, lower-case hex
  std::string signer_subject_rfc2253;  // its subject as RFC 2253 prints it, "CN=...,O=..."
  std::string signer_certificate;      // the certificate itself, PEM
  std::string digest_algorithm;        // of the signed image digest, "sha256"
  std::string signed_digest;           // hexadecimal, as the signature holds it
  std::string image_digest;            // the image's own, with that algorithm
  bool digest_matches = false;
  bool hides_data = false;  // it carries what Windows does not read (an unauthenticated attribute)
  bool checked = false;     // verified against a given set of roots
  bool verified = false;
  bool sha1 = false;  // it uses SHA-1, which passes only beside a SHA-2 signature by the same signer
  std::string error;  // what is wrong with it: unreadable, digest, trust, hidden data
  TimestampFacts timestamp;
};

// What a verification trusts: PEM bundles whose self-signed certificates
// are the roots (any other certificate in them is ignored, so that one
// cannot stand in for an intermediate the signature lacks), and the signer
// the primary signature must have, by its certificate's SHA-256 fingerprint
// (lower-case hex) or subject (RFC 2253), either or both. Empty cafile:
// nothing is verified, only read.
struct TrustFiles {
  std::string cafile;
  std::string tsa_cafile;
  std::string expect_sha256;
  std::string expect_subject;
};

struct CertificateTableFacts {
  bool present = false;
  std::vector<SignatureFacts> signatures;  // the primary first, then nested ones in stored order
  std::vector<std::string> problems;       // the layout, unreadable or mismatched signatures
  bool expected_signer_matches = false;    // the primary signature's signer is the one expected
};

// Reads the table and every signature in it; with trust files, also
// verifies each signature's certificate chain (at the time of its verified
// timestamp, else now) and its timestamp, and that the primary signature's
// signer is the one expected, when one is: a signature that anyone those
// roots trust could make is no proof of whose image it is.
CertificateTableFacts ReadCertificateTable(const std::vector<unsigned char>& file, const ImageFacts& facts,
                                           const TrustFiles& trust);

// The Authenticode digest of the image with the named algorithm ("sha256"),
// hexadecimal; empty for an unknown algorithm.
std::string AuthenticodeDigest(const std::vector<unsigned char>& file, const ImageFacts& facts,
                               const std::string& algorithm);

}  // namespace inspector
