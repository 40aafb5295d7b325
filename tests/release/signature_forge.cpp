// signature_forge IN OUT OPERATION [ARGUMENT...]: OUT is the signed image IN
// with its primary signature changed as no signing tool would change it, to
// show what the inspector refuses and what it accepts; the signature is made
// again with the signer's key where the change touches what it signs, and
// the certificate table's size and the PE checksum are made to fit.
//   content-type OID KEY            the signed content type set to OID
//   drop-signed-attribute OID KEY   that signed attribute removed
//   no-signed-attributes KEY        every signed attribute removed
//   unauthenticated OID BYTES [octets]
//                                   an unauthenticated attribute OID holding BYTES zero
//                                   bytes in a SEQUENCE, or as a bare OCTET STRING
//   add-certificate CERT            CERT (PEM) added to the signature's certificates
//   countersign CERT KEY DIGEST AGO [bad-digest|bad-signature]
//                                   a legacy countersignature by CERT, signed AGO seconds
//                                   ago; with a digest of other bytes than the signature
//                                   value, or a signature of other attributes
#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

[[noreturn]] void Fail(const std::string& why) {
  (void)std::fprintf(stderr, "signature_forge: %s\n", why.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

uint32_t U32(const Bytes& file, size_t at) {
  return file[at] | uint32_t(file[at + 1]) << 8 | uint32_t(file[at + 2]) << 16 | uint32_t(file[at + 3]) << 24;
}

void Put32(Bytes* file, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*file)[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

long Number(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != 0 || value < 0) Fail(std::string("not a number: ") + text);
  return value;
}

template <typename T>
T* Read(const char* path, T* (*read)(BIO*, T**, pem_password_cb*, void*)) {
  BIO* in = BIO_new_file(path, "r");
  T* value = in != nullptr ? read(in, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(in);
  if (value == nullptr) Fail(std::string("cannot read ") + path);
  return value;
}

// The octets the signer's message digest covers: the SpcIndirectData
// SEQUENCE's content.
Bytes SignedContent(PKCS7* p7) {
  const ASN1_STRING* sequence = p7->d.sign->contents->d.other->value.sequence;
  const unsigned char* p = ASN1_STRING_get0_data(sequence);
  long length = 0;
  int tag = 0, xclass = 0;
  ASN1_get_object(&p, &length, &tag, &xclass, ASN1_STRING_length(sequence));
  return Bytes(p, p + length);
}

Bytes Sign(EVP_PKEY* key, const EVP_MD* md, const unsigned char* data, size_t size) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  size_t length = 0;
  if (EVP_DigestSignInit(context, nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(context, nullptr, &length, data, size) != 1) {
    Fail("cannot sign");
  }
  Bytes signature(length);
  if (EVP_DigestSign(context, signature.data(), &length, data, size) != 1) Fail("cannot sign");
  signature.resize(length);
  EVP_MD_CTX_free(context);
  return signature;
}

// Signs again what the signer signs: its signed attributes, or the content
// when it has none.
void Resign(PKCS7* p7, PKCS7_SIGNER_INFO* si, const char* key_path) {
  EVP_PKEY* key = Read<EVP_PKEY>(key_path, PEM_read_bio_PrivateKey);
  const EVP_MD* md = EVP_get_digestbyobj(si->digest_alg->algorithm);
  Bytes signature;
  if (sk_X509_ATTRIBUTE_num(si->auth_attr) > 0) {
    unsigned char* attributes = nullptr;
    const int length =
        ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &attributes, ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
    signature = Sign(key, md, attributes, static_cast<size_t>(length));
    OPENSSL_free(attributes);
  } else {
    const Bytes content = SignedContent(p7);
    signature = Sign(key, md, content.data(), content.size());
  }
  ASN1_STRING_set(si->enc_digest, signature.data(), static_cast<int>(signature.size()));
  EVP_PKEY_free(key);
}

void DropSigned(PKCS7_SIGNER_INFO* si, int nid) {
  for (int i = sk_X509_ATTRIBUTE_num(si->auth_attr) - 1; i >= 0; --i) {
    X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(si->auth_attr, i);
    if (nid == NID_undef || OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attribute)) == nid) {
      X509_ATTRIBUTE_free(sk_X509_ATTRIBUTE_delete(si->auth_attr, i));
    }
  }
  if (nid == NID_undef) {
    sk_X509_ATTRIBUTE_free(si->auth_attr);
    si->auth_attr = nullptr;
  }
}

void Countersign(PKCS7* p7, PKCS7_SIGNER_INFO* si, char** arguments, const std::string& fault) {
  X509* authority = Read<X509>(arguments[0], PEM_read_bio_X509);
  EVP_PKEY* key = Read<EVP_PKEY>(arguments[1], PEM_read_bio_PrivateKey);
  const EVP_MD* md = EVP_get_digestbyname(arguments[2]);
  if (md == nullptr) Fail(std::string("unknown digest ") + arguments[2]);
  PKCS7_SIGNER_INFO* stamp = PKCS7_SIGNER_INFO_new();
  if (PKCS7_SIGNER_INFO_set(stamp, authority, key, md) != 1) Fail("cannot make the countersignature");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(ASN1_STRING_get0_data(si->enc_digest),
             static_cast<size_t>(ASN1_STRING_length(si->enc_digest)) - (fault == "bad-digest" ? 1 : 0), digest, &length,
             md, nullptr);
  ASN1_TIME* when = ASN1_UTCTIME_adj(nullptr, std::time(nullptr) - Number(arguments[3]), 0, 0);
  if (PKCS7_add_signed_attribute(stamp, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data)) != 1 ||
      PKCS7_add0_attrib_signing_time(stamp, when) != 1 ||
      PKCS7_add1_attrib_digest(stamp, digest, static_cast<int>(length)) != 1) {
    Fail("cannot add the countersignature's attributes");
  }
  unsigned char* attributes = nullptr;
  const int size =
      ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(stamp->auth_attr), &attributes, ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
  Bytes signature = Sign(key, md, attributes, static_cast<size_t>(size));
  OPENSSL_free(attributes);
  if (fault == "bad-signature") signature = Sign(key, md, signature.data(), signature.size());
  ASN1_STRING_set(stamp->enc_digest, signature.data(), static_cast<int>(signature.size()));
  unsigned char* der = nullptr;
  const int der_size = i2d_PKCS7_SIGNER_INFO(stamp, &der);
  // A second countersignature joins the first's attribute as one more
  // value, which OpenSSL's own call would replace.
  const int existing = X509at_get_attr_by_NID(si->unauth_attr, NID_pkcs9_countersignature, -1);
  bool added = false;
  if (existing >= 0) {
    added = X509_ATTRIBUTE_set1_data(X509at_get_attr(si->unauth_attr, existing), V_ASN1_SEQUENCE, der, der_size) == 1;
  } else {
    ASN1_STRING* value = ASN1_STRING_new();
    ASN1_STRING_set(value, der, der_size);
    added = PKCS7_add_attribute(si, NID_pkcs9_countersignature, V_ASN1_SEQUENCE, value) == 1;
  }
  OPENSSL_free(der);
  if (!added || PKCS7_add_certificate(p7, authority) != 1) Fail("cannot add the countersignature");
  PKCS7_SIGNER_INFO_free(stamp);
  EVP_PKEY_free(key);
  X509_free(authority);
}

// The PE checksum: the file's 16-bit words summed with carries folded, the
// checksum field counted as zero, plus the file's length.
uint32_t Checksum(const Bytes& file, size_t field) {
  uint64_t sum = 0;
  for (size_t i = 0; i < file.size(); i += 2) {
    if (i == field || i == field + 2) continue;
    sum += file[i] | (i + 1 < file.size() ? file[i + 1] << 8 : 0);
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + file.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) Fail("usage: signature_forge IN OUT OPERATION [ARGUMENT...]");
  std::ifstream in(argv[1], std::ios::binary);
  Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < 64) Fail("not an image");
  const size_t pe = U32(file, 0x3C);
  const size_t directory = pe + 24 + 128;
  const size_t table = U32(file, directory);
  if (table == 0 || table + 8 > file.size()) Fail("the image is not signed");
  const unsigned char* p = file.data() + table + 8;
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(U32(file, table) - 8));
  if (p7 == nullptr || !PKCS7_type_is_signed(p7)) Fail("no SignedData in the certificate table");
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
  const std::string operation = argv[3];
  char** arguments = argv + 4;
  const int count = argc - 4;
  if (operation == "content-type" && count == 2) {
    DropSigned(si, NID_pkcs9_contentType);
    ASN1_OBJECT* type = OBJ_txt2obj(arguments[0], 1);
    if (type == nullptr || PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT, type) != 1) {
      Fail("cannot set the content type");
    }
    Resign(p7, si, arguments[1]);
  } else if (operation == "drop-signed-attribute" && count == 2) {
    DropSigned(si, OBJ_txt2nid(arguments[0]));
    Resign(p7, si, arguments[1]);
  } else if (operation == "no-signed-attributes" && count == 1) {
    DropSigned(si, NID_undef);
    Resign(p7, si, arguments[0]);
  } else if (operation == "unauthenticated" && (count == 2 || count == 3)) {
    // A SEQUENCE holding an OCTET STRING of the zeros, as a signature's
    // value is a SEQUENCE; with "octets", the OCTET STRING alone.
    const Bytes zeros(static_cast<size_t>(Number(arguments[1])));
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(octets, zeros.data(), static_cast<int>(zeros.size()));
    unsigned char* inner = nullptr;
    const int inner_size = i2d_ASN1_OCTET_STRING(octets, &inner);
    Bytes value;
    int type = V_ASN1_OCTET_STRING;
    if (count == 3 && std::string(arguments[2]) == "octets") {
      value.assign(zeros.begin(), zeros.end());
    } else {
      type = V_ASN1_SEQUENCE;
      value.resize(static_cast<size_t>(ASN1_object_size(1, inner_size, V_ASN1_SEQUENCE)));
      unsigned char* at = value.data();
      ASN1_put_object(&at, 1, inner_size, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
      std::memcpy(at, inner, static_cast<size_t>(inner_size));
    }
    OPENSSL_free(inner);
    ASN1_OCTET_STRING_free(octets);
    ASN1_OBJECT* oid = OBJ_txt2obj(arguments[0], 1);
    X509_ATTRIBUTE* attribute =
        X509_ATTRIBUTE_create_by_OBJ(nullptr, oid, type, value.data(), static_cast<int>(value.size()));
    if (attribute == nullptr) Fail("cannot make the attribute");
    if (si->unauth_attr == nullptr) si->unauth_attr = sk_X509_ATTRIBUTE_new_null();
    sk_X509_ATTRIBUTE_push(si->unauth_attr, attribute);
    ASN1_OBJECT_free(oid);
  } else if (operation == "add-certificate" && count == 1) {
    X509* certificate = Read<X509>(arguments[0], PEM_read_bio_X509);
    if (PKCS7_add_certificate(p7, certificate) != 1) Fail("cannot add the certificate");
    X509_free(certificate);
  } else if (operation == "countersign" && (count == 4 || count == 5)) {
    Countersign(p7, si, arguments, count == 5 ? arguments[4] : "");
  } else {
    Fail("unknown operation or wrong arguments: " + operation);
  }
  unsigned char* der = nullptr;
  const int size = i2d_PKCS7(p7, &der);
  if (size <= 0) Fail("cannot write the signature");
  file.resize(table);
  const uint32_t length = static_cast<uint32_t>(size) + 8;
  const unsigned char header[8] = {static_cast<unsigned char>(length),
                                   static_cast<unsigned char>(length >> 8),
                                   static_cast<unsigned char>(length >> 16),
                                   static_cast<unsigned char>(length >> 24),
                                   0x00,
                                   0x02,
                                   0x02,
                                   0x00};
  file.insert(file.end(), header, header + 8);
  file.insert(file.end(), der, der + size);
  file.resize((file.size() + 7) & ~size_t(7), 0);
  OPENSSL_free(der);
  PKCS7_free(p7);
  Put32(&file, directory + 4, static_cast<uint32_t>(file.size() - table));
  const size_t checksum = pe + 24 + 64;
  Put32(&file, checksum, Checksum(file, checksum));
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return out.good() ? 0 : 1;
}
