// The rules are Windows', each with its reason; the OIDs are Authenticode's.
#include "signing_policy.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

namespace inspector {

std::string ObjectText(const ASN1_OBJECT* object) {
  char text[128];
  const int length = OBJ_obj2txt(text, sizeof text, object, 1);
  return length > 0 && length < static_cast<int>(sizeof text) ? std::string(text) : std::string();
}

namespace {

const char* const LIFETIME_SIGNING = "1.3.6.1.4.1.311.10.3.13";
const int MINIMUM_RSA_BITS = 2048;

std::string Subject(X509* certificate) {
  char text[512];
  return X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof text) != nullptr ? std::string(text)
                                                                                             : std::string();
}

bool SelfSigned(X509* certificate) { return (X509_get_extension_flags(certificate) & EXFLAG_SS) != 0; }

}  // namespace

std::string DigestProblem(int nid, const std::string& what, bool* sha1) {
  // Windows refuses MD5 (and what came before it) for code signing since
  // its collisions made forged certificates; SHA-1 it accepts only beside a
  // SHA-2 signature, for the systems that know no SHA-2.
  if (nid == NID_md5 || nid == NID_md4 || nid == NID_md2) {
    return what + " uses " + OBJ_nid2sn(nid) + ", which Windows refuses";
  }
  if (nid == NID_sha1) *sha1 = true;
  return "";
}

std::string ChainProblem(STACK_OF(X509) * chain, bool* sha1) {
  const int count = sk_X509_num(chain);
  for (int i = 0; i < count; ++i) {
    X509* certificate = sk_X509_value(chain, i);
    const std::string name = (i == 0 ? "the signer's certificate " : "the certificate ") + Subject(certificate);
    // Windows refuses RSA keys under 2048 bits anywhere in a code-signing
    // chain, the root's included.
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && EVP_PKEY_get_bits(key) < MINIMUM_RSA_BITS) {
      return name + " has an RSA key of " + std::to_string(EVP_PKEY_get_bits(key)) +
             " bits, which Windows refuses (under " + std::to_string(MINIMUM_RSA_BITS) + ")";
    }
    // A root's own signature vouches for nothing (the store does), so its
    // algorithm is not judged; every other certificate's is.
    int digest = NID_undef;
    int key_type = NID_undef;
    if (!(i == count - 1 && SelfSigned(certificate)) &&
        OBJ_find_sigid_algs(X509_get_signature_nid(certificate), &digest, &key_type) == 1) {
      std::string problem = DigestProblem(digest, name + "'s signature", sha1);
      if (!problem.empty()) return problem;
    }
    // Windows intersects the extended key usages along the chain: a CA
    // limited to some usages cannot issue a certificate for another, and
    // code signing must be left at the end. One that names none allows all.
    if ((X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) != 0 &&
        (X509_get_extended_key_usage(certificate) & (XKU_CODE_SIGN | XKU_ANYEKU)) == 0) {
      return name + " limits its extended key usage to others than codeSigning, so the chain may not sign code";
    }
  }
  // The signer's key signs the signature itself: a certificate that names
  // its key's usages must name that one, as Windows requires.
  X509* leaf = count > 0 ? sk_X509_value(chain, 0) : nullptr;
  if (leaf != nullptr && (X509_get_extension_flags(leaf) & EXFLAG_KUSAGE) != 0 &&
      (X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE) == 0) {
    return "the signer's certificate's key usage lacks digitalSignature";
  }
  return "";
}

bool HasLifetimeSigning(X509* leaf) {
  EXTENDED_KEY_USAGE* usages =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(leaf, NID_ext_key_usage, nullptr, nullptr));
  bool found = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) {
    if (ObjectText(sk_ASN1_OBJECT_value(usages, i)) == LIFETIME_SIGNING) found = true;
  }
  EXTENDED_KEY_USAGE_free(usages);
  return found;
}

std::string SignedAttributesProblem(PKCS7_SIGNER_INFO* signer) {
  // RFC 5652 requires both attributes whenever there are signed attributes,
  // and Authenticode requires signed attributes: without them the signature
  // would not say what kind of content it signs. Windows checks the content
  // type against SpcIndirectDataContent.
  if (sk_X509_ATTRIBUTE_num(PKCS7_get_signed_attributes(signer)) <= 0) return "it has no signed attributes";
  const ASN1_TYPE* type = PKCS7_get_signed_attribute(signer, NID_pkcs9_contentType);
  if (type == nullptr) return "its signed attributes hold no content type";
  if (type->type != V_ASN1_OBJECT || ObjectText(type->value.object) != SPC_INDIRECT_DATA) {
    return "its signed content type is not SpcIndirectDataContent";
  }
  if (PKCS7_digest_from_attributes(PKCS7_get_signed_attributes(signer)) == nullptr) {
    return "its signed attributes hold no message digest";
  }
  return "";
}

std::string UnauthenticatedProblem(PKCS7_SIGNER_INFO* signer) {
  // Windows reads timestamps and nested signatures there, and nothing else:
  // anything else would be data carried unseen inside the signature, outside
  // every digest.
  STACK_OF(X509_ATTRIBUTE)* attributes = PKCS7_get_attributes(signer);
  int timestamps = 0;
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
    X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
    const std::string oid = ObjectText(X509_ATTRIBUTE_get0_object(attribute));
    if (oid != NESTED_SIGNATURE && oid != RFC3161_TIMESTAMP && oid != COUNTERSIGNATURE) {
      return "its signer holds an unauthenticated attribute " + oid +
             ", neither a timestamp nor a nested signature: data hidden in the signature";
    }
    for (int v = 0; v < X509_ATTRIBUTE_count(attribute); ++v) {
      const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, v);
      if (value == nullptr || value->type != V_ASN1_SEQUENCE) {
        return "its signer's unauthenticated attribute " + oid + " holds a value that is no signature";
      }
    }
    if (oid != NESTED_SIGNATURE) timestamps += X509_ATTRIBUTE_count(attribute);
  }
  if (timestamps > 1) return "its signer holds " + std::to_string(timestamps) + " timestamps; Windows reads one";
  return "";
}

}  // namespace inspector
