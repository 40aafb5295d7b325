// The cryptographic side of a signature, through libcrypto: who signed it,
// its RFC 3161 timestamp, and whether its signer's certificate chains to a
// root the caller trusts and its signature covers what it claims to.
#pragma once

#include <openssl/pkcs7.h>

#include <string>

#include "authenticode.h"

namespace inspector {

// The signer's certificate: its subject and issuer ("/CN=..."), its SHA-256
// fingerprint, its subject as RFC 2253 prints it, and its PEM text (all
// left empty when the signature does not carry it).
void ReadSigner(PKCS7* p7, SignatureFacts* s);

// Reads the RFC 3161 token (DER of its ContentInfo) of signer: its time and
// authority; with trust.tsa_cafile, verifies it (the authority's signature,
// its chain to those roots for time stamping at the stamped time, and that
// it stamps this signer's signature value).
void ReadTimestamp(const std::string& token_der, PKCS7_SIGNER_INFO* signer, const TrustFiles& trust,
                   TimestampFacts* timestamp);

// Verifies the SignedData over content (the SpcIndirectData's content
// octets) against the roots in cafile: the signer's signature, its chain
// (at the timestamp's time when that verified, else now), and that the
// signer's certificate may sign code. Empty when all holds, else why not.
std::string VerifySignedData(PKCS7* p7, const unsigned char* content, long size, const std::string& cafile,
                             const TimestampFacts& timestamp);

}  // namespace inspector
