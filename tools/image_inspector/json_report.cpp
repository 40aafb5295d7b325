/*
 * Builds the JSON report by plain string concatenation. The helpers for nested parts each return a
 * complete JSON value, "null" included, so a caller can place the result straight after a key.
 * Both report writers assemble the whole text in memory and hand it to WriteText last. They spell
 * out the same keys in the same order, so a field added to one has to be added to the other as
 * well.
 */
#include "json_report.h"

#include "digest.h"

namespace inspector {
namespace {

std::string Bool(bool value) { return value ? "true" : "false"; }
// An empty string means the fact is absent, and it becomes a bare null rather than "", so a reader
// can tell the two apart from real text.
std::string OrNull(const std::string& text) { return text.empty() ? "null" : JsonString(text); }

// JSON has no hexadecimal numbers, so callers wrap the result in JsonString. The text is 10
// characters, such as 0x0001F3A0, and fits the buffer with its terminator.
std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// A resource with the number 7 is reported as #7, the same form the text report prints.
std::string ResourceName(const PayloadResource& p) { return p.numeric_name ? "#" + std::to_string(p.number) : p.name; }

// The flag is tested before the pointer is formed, because offset and size may be used only for
// data that lies inside the file. The file must be the one that p was read from.
std::string ResourceHash(const std::vector<unsigned char>& file, const PayloadResource& p) {
  return p.data_in_file ? JsonString(Sha256Hex(file.data() + p.file_offset, p.size)) : "null";
}

std::string Timestamp(const TimestampFacts& t) {
  return "{\"present\": " + Bool(t.present) + ", \"kind\": " + OrNull(t.kind) + ", \"time\": " + OrNull(t.time) +
         ", \"authority\": " + OrNull(t.authority) + ", \"checked\": " + Bool(t.checked) +
         ", \"verified\": " + Bool(t.verified) + ", \"error\": " + OrNull(t.error) + "}";
}

// Nested signatures stand in the same flat array as the primary one, told apart by the nested
// flag. The index is the position in the vector, which the text report prints too.
std::string Signatures(const Inspection& in) {
  std::string text = "[";
  const std::vector<SignatureFacts>& all = in.certificates.signatures;
  for (size_t i = 0; i < all.size(); ++i) {
    const SignatureFacts& s = all[i];
    text += std::string(i == 0 ? "" : ",") + "\n    {\"index\": " + std::to_string(i) +
            ", \"nested\": " + Bool(s.nested) + ", \"signer\": " + OrNull(s.signer) +
            ", \"issuer\": " + OrNull(s.issuer) + ", \"signer_sha256\": " + OrNull(s.signer_sha256) +
            ", \"signer_subject_rfc2253\": " + OrNull(s.signer_subject_rfc2253) +
            ", \"signer_certificate\": " + OrNull(s.signer_certificate) +
            ", \"digest_algorithm\": " + OrNull(s.digest_algorithm) +
            ", \"signed_digest\": " + OrNull(s.signed_digest) + ", \"image_digest\": " + OrNull(s.image_digest) +
            ", \"digest_matches\": " + Bool(s.digest_matches) + ", \"checked\": " + Bool(s.checked) +
            ", \"verified\": " + Bool(s.verified) + ", \"error\": " + OrNull(s.error) +
            ", \"timestamp\": " + Timestamp(s.timestamp) + "}";
  }
  return text + (all.empty() ? "]" : "\n  ]");
}

std::string Texts(const std::vector<std::string>& texts) {
  std::string text = "[";
  for (size_t i = 0; i < texts.size(); ++i) text += (i == 0 ? "" : ", ") + JsonString(texts[i]);
  return text + "]";
}

std::string VersionText(const VersionRecord& v) {
  if (!v.present) return "null";
  const uint16_t* f = v.file_version;
  return JsonString(std::to_string(f[0]) + "." + std::to_string(f[1]) + "." + std::to_string(f[2]) + "." +
                    std::to_string(f[3]));
}

// The check flag guards the use of in.setup, which is followed here without a null test of its
// own: whoever sets setup_program_checked must have set setup as well.
std::string SetupProgram(const Inspection& in) {
  if (!in.setup_program_checked) return "null";
  const std::string level = ElevationLevel(in.setup_program);
  return "{\"from\": " + JsonString(in.setup->type + " " + in.setup->name) +
         ", \"description\": " + JsonString(DescribeSetupProgram(in.setup_program)) +
         ", \"sha256\": " + JsonString(in.setup_program_sha256) + ", \"elevation\": " + OrNull(level) + "}";
}

// Either expectation may be given alone, and the other is then null. The verdict is a parameter
// because an unreadable image has no Inspection to take it from.
std::string ExpectedSigner(const TrustFiles& trust, bool matches) {
  if (trust.expect_sha256.empty() && trust.expect_subject.empty()) return "null";
  return "{\"sha256\": " + OrNull(trust.expect_sha256) + ", \"subject\": " + OrNull(trust.expect_subject) +
         ", \"matches\": " + Bool(matches) + "}";
}

// Binary mode keeps "\n" from becoming "\r\n" on Windows. An existing file is replaced.
bool WriteText(const std::string& out, const std::string& text) {
  std::FILE* f = std::fopen(out.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose stands first so that it runs even after a short write. Its result counts too, since
  // buffered bytes may reach the disk, and fail to, only at that point.
  return std::fclose(f) == 0 && written;
}

}  // namespace

// No Inspection exists here, so every fact is a fixed literal. signatures_checked is false even
// when trust names a root file, because no signature was looked at; the expected signer is still
// echoed, with matches false.
bool WriteUnreadableJsonReport(const std::string& out, const char* image, const std::vector<unsigned char>& file,
                               const std::string& problem, const TrustFiles& trust) {
  return WriteText(out, "{\n  \"image\": " + JsonString(image) +
                            ",\n  \"image_sha256\": " + JsonString(Sha256Hex(file.data(), file.size())) +
                            ",\n  \"readable\": false,\n  \"checksum\": null,\n  \"version\": null,\n"
                            "  \"version_strings\": {},\n  \"route\": \"none\",\n  \"payload\": [],\n"
                            "  \"archive\": null,\n  \"setup_program\": null,\n  \"setup_patch_sha256\": null,\n"
                            "  \"certificate_table\": {\"present\": false, \"offset\": 0, \"size\": 0},\n"
                            "  \"signatures\": [],\n  \"problems\": [" +
                            JsonString(problem) +
                            "],\n  \"warnings\": [],\n  \"rules_kept\": false,\n  \"signatures_checked\": false,\n"
                            "  \"signatures_verified\": false,\n  \"expected_signer\": " +
                            ExpectedSigner(trust, false) + "\n}\n");
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
    // characters. As unsigned values they reach the last branch and are copied unchanged, so UTF-8
    // input stays UTF-8.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool WriteJsonReport(const std::string& out, const char* image, const std::vector<unsigned char>& file,
                     const ImageFacts& facts, const Inspection& in, const TrustFiles& trust) {
  // Whether a check was asked for depends on the root file alone, so an unsigned image with roots
  // given reports signatures_checked true and signatures_verified false.
  const bool checked = !trust.cafile.empty();
  std::string text = "{\n  \"image\": " + JsonString(image) +
                     ",\n  \"image_sha256\": " + JsonString(Sha256Hex(file.data(), file.size())) +
                     ",\n  \"readable\": true" +
                     ",\n  \"checksum\": {\"stored\": " + JsonString(Hex32(facts.checksum)) +
                     ", \"computed\": " + JsonString(Hex32(in.computed_checksum)) +
                     ", \"matches\": " + Bool(facts.checksum == in.computed_checksum) + "}";
  text += ",\n  \"version\": " + VersionText(facts.version) + ",\n  \"version_strings\": {";
  for (size_t i = 0; i < facts.version.strings.size(); ++i) {
    text += (i == 0 ? "" : ", ") + JsonString(facts.version.strings[i].first) + ": " +
            JsonString(facts.version.strings[i].second);
  }
  text += "},\n  \"route\": " + JsonString(RouteName(in.route)) + ",\n  \"payload\": [";
  for (size_t i = 0; i < facts.payload.size(); ++i) {
    const PayloadResource& p = facts.payload[i];
    // The separator has to be a std::string, as two C strings cannot be joined with +. It comes
    // before each element but the first, which leaves no trailing comma.
    text += std::string(i == 0 ? "" : ",") + "\n    {\"type\": " + JsonString(p.type) +
            ", \"name\": " + JsonString(ResourceName(p)) + ", \"bytes\": " + std::to_string(p.size) +
            ", \"language\": " + std::to_string(p.language) + ", \"sha256\": " + ResourceHash(file, p) + "}";
  }
  text += facts.payload.empty() ? "]" : "\n  ]";
  text += ",\n  \"archive\": ";
  text += in.archive == nullptr
              ? "null"
              : "{\"name\": " + JsonString(in.archive->name) + ", \"sha256\": " + ResourceHash(file, *in.archive) + "}";
  text += ",\n  \"setup_program\": " + SetupProgram(in);
  text += ",\n  \"setup_patch_sha256\": ";
  // Only the patch route fills this field. A setup program that was checked has its hash under
  // setup_program instead.
  text += in.route == Route::kPatch && in.setup != nullptr ? ResourceHash(file, *in.setup) : "null";
  text += ",\n  \"certificate_table\": {\"present\": " + Bool(in.certificates.present) +
          ", \"offset\": " + std::to_string(facts.certificate_offset) +
          ", \"size\": " + std::to_string(facts.certificate_size) + "}";
  text += ",\n  \"signatures\": " + Signatures(in);
  std::vector<std::string> warnings;
  // Elevation goes to the warnings and not to in.problems, so rules_kept can still be true for
  // such an image.
  if (in.setup_program_checked && !ElevationLevel(in.setup_program).empty()) {
    warnings.push_back("the setup program asks for requestedExecutionLevel " + ElevationLevel(in.setup_program));
  }
  text += ",\n  \"problems\": " + Texts(in.problems) + ",\n  \"warnings\": " + Texts(warnings);
  text += ",\n  \"rules_kept\": " + Bool(in.problems.empty()) + ",\n  \"signatures_checked\": " + Bool(checked) +
          ",\n  \"signatures_verified\": " + Bool(checked && SignaturesVerified(in));
  text += ",\n  \"expected_signer\": " + ExpectedSigner(trust, in.certificates.expected_signer_matches) + "\n}\n";
  return WriteText(out, text);
}

}  // namespace inspector
