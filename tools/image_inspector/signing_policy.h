// Windows' own code-signing policy, the part that OpenSSL's chain and
// signature checks do not apply: which algorithms, keys, usages and
// attributes a signature that Windows accepts may have. Each check returns
// why it refuses, or empty.
#pragma once

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <string>

namespace inspector {

// The Authenticode OIDs the signature's attributes and content are told by.
const char* const SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4";
const char* const NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1";
const char* const RFC3161_TIMESTAMP = "1.3.6.1.4.1.311.3.3.1";
const char* const COUNTERSIGNATURE = "1.2.840.113549.1.9.6";

// An object's OID in dotted form (empty when it does not fit).
std::string ObjectText(const ASN1_OBJECT* object);

// A digest (by its OpenSSL NID) used for what (named in the refusal): MD5
// (and the older MD2, MD4) are refused; SHA-1 is not refused here but sets
// *sha1, for the caller to allow only as the legacy half of a dual signature.
std::string DigestProblem(int nid, const std::string& what, bool* sha1);

// The verified chain, leaf first, root last: every RSA key of 2048 bits or
// more, no certificate signed with MD5 (SHA-1 sets *sha1), codeSigning left
// in the intersection of their extended key usages, and a leaf whose key
// usage, when named, includes digitalSignature.
std::string ChainProblem(STACK_OF(X509) * chain, bool* sha1);

// The leaf asks, by its Lifetime Signing usage, that its chain be checked
// now, whatever the timestamp says.
bool HasLifetimeSigning(X509* leaf);

// The signer's signed attributes: present, a content type that is
// SpcIndirectDataContent, and a message digest (whose value the signature
// check compares).
std::string SignedAttributesProblem(PKCS7_SIGNER_INFO* signer);

// The signer's unauthenticated attributes: timestamps and nested signatures
// only, each value a SEQUENCE, at most one timestamp.
std::string UnauthenticatedProblem(PKCS7_SIGNER_INFO* signer);

}  // namespace inspector
