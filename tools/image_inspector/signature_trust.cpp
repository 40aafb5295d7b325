// PKCS7_verify and TS_RESP_verify_token do the work; the purpose of the
// chain is set to "any" for the signer, since OpenSSL's default for a
// SignedData is S/MIME, and the code-signing usage is checked on the
// signer's certificate itself, as Windows does.
#include "signature_trust.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace inspector {
namespace {

std::string Oneline(const X509_NAME* name) {
  char text[512];
  return X509_NAME_oneline(name, text, sizeof text) != nullptr ? std::string(text) : std::string();
}

// The first certificate of the signer, or null.
X509* Signer(PKCS7* p7) {
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7, nullptr, 0);
  X509* signer = sk_X509_num(signers) > 0 ? sk_X509_value(signers, 0) : nullptr;
  sk_X509_free(signers);
  ERR_clear_error();
  return signer;
}

// OpenSSL's reason for the last failure, with the chain's own words.
std::string LastError(const char* fallback) {
  std::string text;
  unsigned long code = 0;
  const char* data = nullptr;
  int flags = 0;
  while ((code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
    // The detail (a chain's "Verify error:...") says more than the reason.
    if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != 0) {
      text = data;
    } else if (text.empty() && ERR_reason_error_string(code) != nullptr) {
      text = ERR_reason_error_string(code);
    }
  }
  return text.empty() ? fallback : text;
}

X509_STORE* LoadStore(const std::string& file, std::string* error) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr || X509_STORE_load_file(store, file.c_str()) != 1) {
    X509_STORE_free(store);
    ERR_clear_error();
    *error = "cannot read certificates from " + file;
    return nullptr;
  }
  return store;
}

bool TimeOf(const ASN1_GENERALIZEDTIME* time, time_t* seconds) {
  struct tm parts = {};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return false;
  *seconds = timegm(&parts);
  return true;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long length = bio != nullptr ? BIO_get_mem_data(bio, &data) : 0;
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::string TimeText(const ASN1_GENERALIZEDTIME* time) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string text;
  if (bio != nullptr && ASN1_TIME_print(bio, time) == 1) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    text.assign(data, static_cast<size_t>(length));
  }
  BIO_free(bio);
  return text;
}

}  // namespace

void ReadSigner(PKCS7* p7, SignatureFacts* s) {
  X509* signer = Signer(p7);
  if (signer == nullptr) return;
  s->signer = Oneline(X509_get_subject_name(signer));
  s->issuer = Oneline(X509_get_issuer_name(signer));
  unsigned char fingerprint[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(signer, EVP_sha256(), fingerprint, &length) == 1) {
    static const char* const digits = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
      s->signer_sha256 += digits[fingerprint[i] >> 4];
      s->signer_sha256 += digits[fingerprint[i] & 0xF];
    }
  }
  BIO* subject = BIO_new(BIO_s_mem());
  if (subject != nullptr && X509_NAME_print_ex(subject, X509_get_subject_name(signer), 0, XN_FLAG_RFC2253) >= 0) {
    s->signer_subject_rfc2253 = BioText(subject);
  }
  BIO_free(subject);
  BIO* pem = BIO_new(BIO_s_mem());
  if (pem != nullptr && PEM_write_bio_X509(pem, signer) == 1) s->signer_certificate = BioText(pem);
  BIO_free(pem);
  ERR_clear_error();
}

void ReadTimestamp(const std::string& token_der, PKCS7_SIGNER_INFO* signer, const TrustFiles& trust,
                   TimestampFacts* timestamp) {
  timestamp->present = true;
  timestamp->kind = "RFC 3161";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(token_der.data());
  PKCS7* token = d2i_PKCS7(nullptr, &p, static_cast<long>(token_der.size()));
  TS_TST_INFO* info = token != nullptr ? PKCS7_to_TS_TST_INFO(token) : nullptr;
  if (info == nullptr) {
    timestamp->error = "the timestamp cannot be read";
    timestamp->checked = !trust.tsa_cafile.empty();
    PKCS7_free(token);
    ERR_clear_error();
    return;
  }
  const ASN1_GENERALIZEDTIME* time = TS_TST_INFO_get_time(info);
  timestamp->time = TimeText(time);
  X509* authority = Signer(token);
  if (authority != nullptr) timestamp->authority = Oneline(X509_get_subject_name(authority));
  if (!trust.tsa_cafile.empty()) {
    timestamp->checked = true;
    std::string error;
    X509_STORE* store = LoadStore(trust.tsa_cafile, &error);
    time_t seconds = 0;
    if (store != nullptr && TimeOf(time, &seconds)) {
      X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store), seconds);
      TS_VERIFY_CTX* context = TS_VERIFY_CTX_new();
      // What it stamps: the signer's signature value.
      const ASN1_OCTET_STRING* value = signer->enc_digest;
      BIO* data = BIO_new_mem_buf(ASN1_STRING_get0_data(value), ASN1_STRING_length(value));
      TS_VERIFY_CTX_set_flags(context, TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
      // The context takes both and frees them. OpenSSL 3.4 renamed the two
      // calls (Debian 13); Debian 12's 3.0 has only the old names.
#if OPENSSL_VERSION_NUMBER >= 0x30400000L
      TS_VERIFY_CTX_set0_data(context, data);
      TS_VERIFY_CTX_set0_store(context, store);
#else
      TS_VERIFY_CTX_set_data(context, data);
      TS_VERIFY_CTX_set_store(context, store);
#endif
      store = nullptr;
      timestamp->verified = TS_RESP_verify_token(context, token) == 1;
      timestamp->unix_time = static_cast<int64_t>(seconds);
      if (!timestamp->verified) timestamp->error = LastError("the timestamp does not verify");
      TS_VERIFY_CTX_free(context);
    } else {
      timestamp->error = error.empty() ? "the timestamp's time cannot be read" : error;
    }
    X509_STORE_free(store);
  }
  TS_TST_INFO_free(info);
  PKCS7_free(token);
  ERR_clear_error();
}

std::string VerifySignedData(PKCS7* p7, const unsigned char* content, long size, const std::string& cafile,
                             const TimestampFacts& timestamp) {
  std::string error;
  X509_STORE* store = LoadStore(cafile, &error);
  if (store == nullptr) return error;
  X509_VERIFY_PARAM* parameters = X509_STORE_get0_param(store);
  X509_VERIFY_PARAM_set_purpose(parameters, X509_PURPOSE_ANY);
  if (timestamp.verified) X509_VERIFY_PARAM_set_time(parameters, static_cast<time_t>(timestamp.unix_time));
  BIO* data = BIO_new_mem_buf(content, static_cast<int>(size));
  ERR_clear_error();
  const bool ok = data != nullptr && PKCS7_verify(p7, nullptr, store, data, nullptr, 0) == 1;
  if (!ok) error = LastError("the signature does not verify");
  BIO_free(data);
  X509_STORE_free(store);
  if (!ok) return error;
  // A certificate that names its usages must name code signing.
  X509* signer = Signer(p7);
  if (signer == nullptr) return "the signer's certificate is not in the signature";
  if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) != 0 &&
      (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) == 0) {
    return "the signer's certificate is not for code signing (its extended key usage lacks codeSigning)";
  }
  return "";
}

}  // namespace inspector
