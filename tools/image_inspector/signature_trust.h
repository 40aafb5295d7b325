// The cryptographic side of a signature, through libcrypto: who signed it,
// its timestamp, and whether its signer's certificate chains to a root the
// caller trusts, under Windows' policy (signing_policy.h), and its
// signature covers what it claims to.
#pragma once

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <ctime>
#include <string>

#include "authenticode.h"

namespace inspector {

// The signer's certificate: its subject and issuer ("/CN=..."), its SHA-256
// fingerprint, its subject as RFC 2253 prints it, and its PEM text (all
// left empty when the signature does not carry it).
void ReadSigner(PKCS7* p7, SignatureFacts* s);

// Where a timestamp's roots are: --sign-tsa-cafile's file when given, else
// the signer's.
const std::string& TimestampRoots(const TrustFiles& trust);

// Reads the RFC 3161 token (DER of its ContentInfo) of signer: its time and
// authority; with trust.cafile, verifies it (the authority's signature, its
// chain to TimestampRoots for time stamping at the stamped time, and that it
// stamps this signer's signature value).
void ReadTimestamp(const std::string& token_der, PKCS7_SIGNER_INFO* signer, const TrustFiles& trust,
                   TimestampFacts* timestamp);

// Reads the legacy countersignature (DER of its SignerInfo) of signer, whose
// certificates p7 carries; with trust.cafile, verifies it as Windows does:
// its signature over its signed attributes, their message digest against
// signer's signature value, and the authority's chain to TimestampRoots for
// time stamping at its signing time.
void ReadCountersignature(const std::string& der, PKCS7* p7, PKCS7_SIGNER_INFO* signer, const TrustFiles& trust,
                          TimestampFacts* timestamp);

struct SignedDataVerdict {
  std::string error;  // empty when the signature verifies
  bool sha1 = false;  // it verifies, but uses SHA-1 somewhere
};

// Verifies the SignedData over content (the SpcIndirectData's content
// octets) against the self-signed certificates of cafile: its signed
// attributes, the signer's signature, its chain (at the timestamp's time
// when that verified and the signer's certificate allows it, else now),
// Windows' policy on the chain, and that it carries no certificate that is
// on neither its chain nor its timestamp's.
SignedDataVerdict VerifySignedData(PKCS7* p7, const unsigned char* content, long size, const std::string& cafile,
                                   const TimestampFacts& timestamp);

// Shared by the readers: the self-signed certificates of file as a store
// (null, and why in *error, when it holds none); a time in seconds; a time
// as text ("Dec 30 12:23:32 2026 GMT"); a certificate's SHA-256
// fingerprint; OpenSSL's reason for the last failure, or fallback.
X509_STORE* LoadAnchors(const std::string& file, std::string* error);
bool TimeOf(const ASN1_TIME* time, time_t* seconds);
std::string TimeText(const ASN1_TIME* time);
std::string Fingerprint(X509* certificate);
std::string LastError(const char* fallback);

}  // namespace inspector
