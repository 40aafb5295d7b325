// The certificate table's layout, the image's Authenticode digest, and the
// signatures read with libcrypto: the primary one, then those nested in its
// signer's unauthenticated attributes, each with its timestamp.
#include "authenticode.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "signature_trust.h"
#include "signing_policy.h"

namespace inspector {
namespace {

const uint16_t WIN_CERT_REVISION_2_0 = 0x0200;
const uint16_t WIN_CERT_TYPE_PKCS_SIGNED_DATA = 2;

uint32_t U32(const std::vector<unsigned char>& file, uint64_t at) {
  return file[at] | uint32_t(file[at + 1]) << 8 | uint32_t(file[at + 2]) << 16 | uint32_t(file[at + 3]) << 24;
}

std::string Hex(const unsigned char* data, size_t size) {
  static const char* const digits = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 0xF];
  }
  return text;
}

// One DER element at data: its header's length and its content's, which
// must lie within size. Indefinite lengths are not DER.
bool Element(const unsigned char* data, long size, int* tag, long* header, long* length) {
  const unsigned char* p = data;
  int xclass = 0;
  const int result = ASN1_get_object(&p, length, tag, &xclass, size);
  if ((result & 0x80) != 0 || result == 0x21) return false;
  *header = static_cast<long>(p - data);
  return *length <= size - *header;
}

// SpcIndirectDataContent ::= SEQUENCE { data SEQUENCE, messageDigest
// SEQUENCE { SEQUENCE { algorithm OID, parameters }, digest OCTET STRING } },
// given as the content of its outer SEQUENCE.
bool SignedImageDigest(const unsigned char* data, long size, std::string* algorithm, std::string* digest) {
  int tag = 0;
  long header = 0, length = 0;
  if (!Element(data, size, &tag, &header, &length) || tag != V_ASN1_SEQUENCE) return false;
  data += header + length;
  size -= header + length;
  if (!Element(data, size, &tag, &header, &length) || tag != V_ASN1_SEQUENCE) return false;
  data += header;
  size = length;
  long algorithm_header = 0, algorithm_length = 0;
  if (!Element(data, size, &tag, &algorithm_header, &algorithm_length) || tag != V_ASN1_SEQUENCE) return false;
  const unsigned char* oid = data + algorithm_header;
  ASN1_OBJECT* object = d2i_ASN1_OBJECT(nullptr, &oid, algorithm_length);
  if (object == nullptr) return false;
  const int nid = OBJ_obj2nid(object);
  *algorithm = nid == NID_undef ? ObjectText(object) : OBJ_nid2ln(nid);
  ASN1_OBJECT_free(object);
  data += algorithm_header + algorithm_length;
  size -= algorithm_header + algorithm_length;
  if (!Element(data, size, &tag, &header, &length) || tag != V_ASN1_OCTET_STRING) return false;
  *digest = Hex(data + header, static_cast<size_t>(length));
  return true;
}

// The values of the signer's unauthenticated attribute OID, each as DER.
std::vector<std::string> UnauthenticatedValues(PKCS7_SIGNER_INFO* signer, const char* oid) {
  std::vector<std::string> values;
  STACK_OF(X509_ATTRIBUTE)* attributes = signer->unauth_attr;
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
    X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
    if (ObjectText(X509_ATTRIBUTE_get0_object(attribute)) != oid) continue;
    for (int v = 0; v < X509_ATTRIBUTE_count(attribute); ++v) {
      const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, v);
      if (value == nullptr || value->type != V_ASN1_SEQUENCE) continue;
      const ASN1_STRING* der = value->value.sequence;
      values.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(der)),
                          static_cast<size_t>(ASN1_STRING_length(der)));
    }
  }
  return values;
}

void ReadSignature(const unsigned char* der, long size, bool nested, const std::vector<unsigned char>& file,
                   const ImageFacts& facts, const TrustFiles& trust, std::vector<SignatureFacts>* out, int depth);

void ReadSignedData(PKCS7* p7, bool nested, const std::vector<unsigned char>& file, const ImageFacts& facts,
                    const TrustFiles& trust, std::vector<SignatureFacts>* out, int depth) {
  SignatureFacts s;
  s.nested = nested;
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_type_is_signed(p7) ? PKCS7_get_signer_info(p7) : nullptr;
  PKCS7* content = PKCS7_type_is_signed(p7) ? p7->d.sign->contents : nullptr;
  const ASN1_TYPE* indirect =
      content != nullptr && ObjectText(content->type) == SPC_INDIRECT_DATA ? content->d.other : nullptr;
  if (indirect == nullptr || indirect->type != V_ASN1_SEQUENCE || sk_PKCS7_SIGNER_INFO_num(signers) != 1) {
    s.error = "not an Authenticode SignedData with one signer";
    out->push_back(s);
    return;
  }
  const unsigned char* data = ASN1_STRING_get0_data(indirect->value.sequence);
  const long size = ASN1_STRING_length(indirect->value.sequence);
  int tag = 0;
  long header = 0, length = 0;
  if (!Element(data, size, &tag, &header, &length) || tag != V_ASN1_SEQUENCE ||
      !SignedImageDigest(data + header, length, &s.digest_algorithm, &s.signed_digest)) {
    s.error = "its SpcIndirectData content cannot be read";
    out->push_back(s);
    return;
  }
  s.readable = true;
  s.image_digest = AuthenticodeDigest(file, facts, s.digest_algorithm);
  s.digest_matches = !s.image_digest.empty() && s.image_digest == s.signed_digest;
  if (!s.digest_matches) {
    s.error = s.image_digest.empty() ? "it signs an image digest of unknown algorithm " + s.digest_algorithm
                                     : "the image's " + s.digest_algorithm + " digest is " + s.image_digest +
                                           ", not the " + s.signed_digest + " it signs";
  }
  PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
  ReadSigner(p7, &s);
  const std::vector<std::string> stamps = UnauthenticatedValues(signer, RFC3161_TIMESTAMP);
  const std::vector<std::string> countersignatures = UnauthenticatedValues(signer, COUNTERSIGNATURE);
  if (!stamps.empty()) {
    ReadTimestamp(stamps.front(), signer, trust, &s.timestamp);
  } else if (!countersignatures.empty()) {
    ReadCountersignature(countersignatures.front(), p7, signer, trust, &s.timestamp);
  }
  // Data hidden there breaks the certificate table's rule, with or without
  // trust files.
  const std::string hidden = UnauthenticatedProblem(signer);
  if (!hidden.empty()) {
    s.hides_data = true;
    if (s.error.empty()) s.error = hidden;
  }
  if (!trust.cafile.empty()) {
    bool digest_sha1 = false;
    const std::string weak = DigestProblem(OBJ_txt2nid(s.digest_algorithm.c_str()), "its image digest", &digest_sha1);
    // Content of the SpcIndirectData SEQUENCE, without its own header: what
    // the signer's message digest covers.
    const SignedDataVerdict verdict = VerifySignedData(p7, data + header, length, trust.cafile, s.timestamp);
    const std::string& verified = weak.empty() ? verdict.error : weak;
    s.checked = true;
    s.sha1 = digest_sha1 || verdict.sha1;
    s.verified = verified.empty() && s.digest_matches && !s.hides_data;
    if (!verified.empty() && s.error.empty()) s.error = verified;
    if (trust.tsa_cafile.empty()) {
      // A timestamp that does not verify leaves the chain to be checked
      // now, as Windows does; it is not asked for.
    } else if (!s.timestamp.present && !nested) {
      // The primary signature must carry one; a nested one need not, but
      // one that it carries must verify.
      s.verified = false;
      if (s.error.empty()) s.error = "it holds no timestamp";
    } else if (s.timestamp.present && !s.timestamp.verified) {
      s.verified = false;
      if (s.error.empty()) s.error = "its timestamp does not verify: " + s.timestamp.error;
    }
  }
  out->push_back(s);
  // Nested signatures sit in the signer's unauthenticated attributes; a
  // nested one may hold further ones, which Windows reads too.
  if (depth >= 8) return;
  for (const std::string& value : UnauthenticatedValues(signer, NESTED_SIGNATURE)) {
    ReadSignature(reinterpret_cast<const unsigned char*>(value.data()), static_cast<long>(value.size()), true, file,
                  facts, trust, out, depth + 1);
  }
}

void ReadSignature(const unsigned char* der, long size, bool nested, const std::vector<unsigned char>& file,
                   const ImageFacts& facts, const TrustFiles& trust, std::vector<SignatureFacts>* out, int depth) {
  const unsigned char* p = der;
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, size);
  if (p7 == nullptr) {
    SignatureFacts s;
    s.nested = nested;
    s.error = "not a PKCS #7 structure";
    out->push_back(s);
    return;
  }
  ReadSignedData(p7, nested, file, facts, trust, out, depth);
  PKCS7_free(p7);
}

bool AllZero(const std::vector<unsigned char>& file, uint64_t from, uint64_t to) {
  for (uint64_t i = from; i < to; ++i) {
    if (file[i] != 0) return false;
  }
  return true;
}

// The first entry's content: one DER element, then at most the padding to
// the entry's 8-byte end, all zero.
void ReadFirstEntry(const std::vector<unsigned char>& file, uint64_t at, uint32_t length, const ImageFacts& facts,
                    const TrustFiles& trust, CertificateTableFacts* table) {
  const unsigned char* content = file.data() + at + 8;
  const long content_size = static_cast<long>(length - 8);
  int tag = 0;
  long header = 0, der_length = 0;
  if (!Element(content, content_size, &tag, &header, &der_length)) {
    table->problems.push_back("the certificate table's entry holds no DER structure");
    return;
  }
  const uint64_t der_end = at + 8 + uint64_t(header) + uint64_t(der_length);
  if (at + length - der_end >= 8 || !AllZero(file, der_end, at + length)) {
    table->problems.push_back("a certificate table entry holds " + std::to_string(at + length - der_end) +
                              " bytes after its signature that are not the zero padding of its alignment");
    return;
  }
  ReadSignature(content, header + der_length, false, file, facts, trust, &table->signatures, 0);
}

// Windows accepts SHA-1 only in the legacy half of a dual signature, for
// the systems that know no SHA-2: a SHA-1 signature passes only when a
// SHA-2 one by the same signer's certificate verifies beside it.
void AllowSha1OnlyBesideSha2(CertificateTableFacts* table) {
  for (SignatureFacts& s : table->signatures) {
    if (!s.verified || !s.sha1) continue;
    bool partner = false;
    for (const SignatureFacts& other : table->signatures) {
      partner = partner || (other.verified && !other.sha1 && other.signer_sha256 == s.signer_sha256);
    }
    if (partner) continue;
    s.verified = false;
    s.error =
        "it uses SHA-1, which Windows accepts only beside a SHA-256 signature by the same signer, and none "
        "verifies";
  }
}

// The primary signature names the signer that Windows shows; it must be the
// one expected, when one is.
void CheckExpectedSigner(const TrustFiles& trust, CertificateTableFacts* table) {
  if (table->signatures.empty() || (trust.expect_sha256.empty() && trust.expect_subject.empty())) return;
  SignatureFacts& primary = table->signatures.front();
  table->expected_signer_matches =
      !primary.signer_sha256.empty() && (trust.expect_sha256.empty() || trust.expect_sha256 == primary.signer_sha256) &&
      (trust.expect_subject.empty() || trust.expect_subject == primary.signer_subject_rfc2253);
  if (table->expected_signer_matches) return;
  primary.verified = false;
  std::string expected = trust.expect_sha256.empty() ? "" : "SHA-256 " + trust.expect_sha256;
  if (!trust.expect_subject.empty())
    expected += (expected.empty() ? "" : ", ") + std::string("subject \"") + trust.expect_subject + "\"";
  const std::string found = primary.signer_sha256.empty() ? "no certificate"
                                                          : "SHA-256 " + primary.signer_sha256 + ", subject \"" +
                                                                primary.signer_subject_rfc2253 + "\"";
  const std::string mismatch = "its signer is not the one expected (" + expected + "): it is " + found;
  primary.error = primary.error.empty() ? mismatch : mismatch + "; " + primary.error;
}

}  // namespace

std::string AuthenticodeDigest(const std::vector<unsigned char>& file, const ImageFacts& facts,
                               const std::string& algorithm) {
  const EVP_MD* md = EVP_get_digestbyname(algorithm.c_str());
  const uint64_t end = facts.certificate_offset != 0 ? facts.certificate_offset : file.size();
  const uint64_t checksum = facts.checksum_offset;
  const uint64_t directory = facts.certificate_directory_offset;
  if (md == nullptr || end > file.size() || checksum + 4 > directory || directory + 8 > end) return "";
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool ok = context != nullptr && EVP_DigestInit_ex(context, md, nullptr) == 1 &&
                  EVP_DigestUpdate(context, file.data(), checksum) == 1 &&
                  EVP_DigestUpdate(context, file.data() + checksum + 4, directory - checksum - 4) == 1 &&
                  EVP_DigestUpdate(context, file.data() + directory + 8, end - directory - 8) == 1 &&
                  EVP_DigestFinal_ex(context, digest, &length) == 1;
  EVP_MD_CTX_free(context);
  return ok ? Hex(digest, length) : "";
}

CertificateTableFacts ReadCertificateTable(const std::vector<unsigned char>& file, const ImageFacts& facts,
                                           const TrustFiles& trust) {
  CertificateTableFacts table;
  const uint64_t offset = facts.certificate_offset;
  const uint64_t size = facts.certificate_size;
  if (offset == 0 && size == 0) return table;
  table.present = true;
  std::vector<std::string>& problems = table.problems;
  if (offset == 0 || size == 0 || offset > file.size() || size > file.size() - offset) {
    problems.push_back("the certificate table's directory entry names bytes outside the file");
    return table;
  }
  if (offset % 8 != 0) problems.push_back("the certificate table does not start on an 8-byte boundary");
  if (offset + size != file.size()) {
    problems.push_back("the certificate table does not end where the file ends: " +
                       std::to_string(file.size() - offset - size) + " bytes follow it");
  }
  // WIN_CERTIFICATE: dwLength (header included), wRevision,
  // wCertificateType, then the content; the next entry starts at the next
  // 8-byte boundary, and the padding before it is zero.
  const uint64_t end = offset + size;
  uint64_t at = offset;
  unsigned entries = 0;
  while (at < end) {
    ++entries;
    if (end - at < 8) {
      problems.push_back("the certificate table ends inside an entry's header");
      break;
    }
    const uint32_t length = U32(file, at);
    const uint16_t revision = static_cast<uint16_t>(file[at + 4] | file[at + 5] << 8);
    const uint16_t type = static_cast<uint16_t>(file[at + 6] | file[at + 7] << 8);
    if (length < 8 || length > end - at) {
      problems.push_back("a certificate table entry's length (" + std::to_string(length) + ") runs past the table");
      break;
    }
    if (entries == 1 && (revision != WIN_CERT_REVISION_2_0 || type != WIN_CERT_TYPE_PKCS_SIGNED_DATA)) {
      problems.push_back("the certificate table's entry is not of revision 2.0 and type PKCS #7 SignedData");
    }
    // Windows reads the first entry only; any other is counted below.
    if (entries == 1) ReadFirstEntry(file, at, length, facts, trust, &table);
    const uint64_t next = (at + length + 7) & ~uint64_t(7);
    if (next > end || !AllZero(file, at + length, next)) {
      problems.push_back("the padding after a certificate table entry is not 8-byte alignment of zeros");
      break;
    }
    at = next;
  }
  // What libcrypto noted about unreadable structures is said above.
  ERR_clear_error();
  if (entries > 1) {
    problems.push_back("the certificate table holds " + std::to_string(entries) +
                       " entries; Windows reads only the first, so the others are data hidden in the table");
  }
  AllowSha1OnlyBesideSha2(&table);
  CheckExpectedSigner(trust, &table);
  for (size_t i = 0; i < table.signatures.size(); ++i) {
    const SignatureFacts& s = table.signatures[i];
    if (!s.readable || !s.digest_matches || s.hides_data) {
      problems.push_back("signature " + std::to_string(i) + (s.nested ? " (nested)" : " (primary)") + ": " + s.error);
    }
  }
  return table;
}

}  // namespace inspector
