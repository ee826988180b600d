/*
 * Appends the diagnostics members that follow a hello's own members, as JSON text on the end of a
 * caller's string. appendDiagnosticHelloBlocks calls the object writers in a fixed order, and
 * these leave out optional texts that are empty and counts that are negative. The identity's "ui"
 * object depends on a file: the loaded image's path leads to a manifest, which is read whole and
 * scanned for three texts by a small depth-counting scanner, not a full JSON parser. Those facts
 * are read once per process and kept, while readUiBundleFactsForImage reads the file again on each
 * call.
 */
#include "hello_blocks.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "json_write.h"
#include "plugin_identity.h"

namespace norve {

namespace {

constexpr size_t kManifestMaxBytes = 1048576;
constexpr size_t kManifestChunkBytes = 4096;

// Texts are bounded by their fields, so a field whose NUL is missing is
// still written without reading past it.
template <size_t N>
size_t fieldLength(const char (&field)[N]) noexcept {
  return strnlen(field, N);
}

// Looking at the first byte is enough, since an empty text begins with its NUL.
template <size_t N>
bool hasText(const char (&field)[N]) noexcept {
  return field[0] != '\0';
}

template <size_t N>
void appendField(std::string& out, const char (&field)[N]) {
  jsonAppendQuoted(out, field, fieldLength(field));
}

void appendBool(std::string& out, bool value) { out += value ? "true" : "false"; }

// Appends `,"name":` before every member but the first of one object.
class Members {
 public:
  explicit Members(std::string& out) : out_(out) {}
  // Returns the output string so that the caller can append the value straight after the colon.
  // Each call must be followed by exactly one JSON value, or the object comes out malformed.
  std::string& key(const char* name) {
    if (!first_) out_ += ',';
    first_ = false;
    jsonAppendQuoted(out_, name);
    out_ += ':';
    return out_;
  }

 private:
  // A reference, so the string has to outlive this object. Two writers may share one string, as
  // the identity and its nested "ui" object do, because each keeps its own first-member flag.
  std::string& out_;
  bool first_ = true;
};

bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Finds the closing quote of the string whose opening quote is at `open`
// (a quote after a backslash does not close it); false when the text ends
// inside the string.
bool findStringEnd(const char* text, size_t length, size_t open, size_t& close) noexcept {
  size_t i = open + 1;
  while (i < length) {
    // Steps over the backslash and the character after it together, so an escaped backslash right
    // before a quote still lets that quote close the string. A backslash as the last byte moves i
    // past length, which ends the loop and gives false.
    if (text[i] == '\\') {
      i += 2;
      continue;
    }
    if (text[i] == '"') {
      close = i;
      return true;
    }
    ++i;
  }
  return false;
}

// The whole file when it opens and holds at most kManifestMaxBytes; empty
// otherwise.
std::string readManifest(const std::string& path) {
  std::string text;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return text;
  char chunk[kManifestChunkBytes];
  for (;;) {
    const size_t got = std::fread(chunk, 1, sizeof chunk, f);
    if (got == 0) break;
    text.append(chunk, got);
    // Tested after the append, so a file of exactly 1048576 bytes is kept and one of 1048577 is
    // dropped. The text can exceed the limit by at most one chunk before it is cleared.
    if (text.size() > kManifestMaxBytes) {
      text.clear();
      break;
    }
  }
  std::fclose(f);
  return text;
}

// The facts of this image, read on first use.
const UiBundleFacts& ownUiBundleFacts() {
  // A local static is initialised once even when several threads arrive together; the others wait
  // for the first. The result then stays for the life of the process, empty facts included, so a
  // manifest that appears later is not noticed here.
  static const UiBundleFacts facts = [] {
    Dl_info info{};
    // Any function of this image finds its file.
    if (dladdr(reinterpret_cast<const void*>(&ownUiBundleFacts), &info) == 0 || info.dli_fname == nullptr ||
        info.dli_fname[0] == '\0')
      return UiBundleFacts{};
    // An exception leaving the initialiser would leave the static unset and make the next call try
    // again; catching it here settles the facts on the first attempt.
    try {
      return readUiBundleFactsForImage(info.dli_fname);
    } catch (...) {
      // Out of memory while reading: no facts, as for a missing manifest.
      return UiBundleFacts{};
    }
  }();
  return facts;
}

}  // namespace

const char* diagnosticTargetName(DiagnosticTarget target) noexcept {
  switch (target) {
    case DiagnosticTarget::kVst3:
      return "vst3";
    case DiagnosticTarget::kClap:
      return "clap";
    case DiagnosticTarget::kAu:
      return "au";
    case DiagnosticTarget::kStandalone:
      return "standalone";
    default:
      return "offline";
  }
}

void copyFactText(char* field, size_t capacity, const char* text) noexcept {
  if (field == nullptr || capacity == 0) return;
  const size_t n = text == nullptr ? 0 : strnlen(text, capacity - 1);
  if (n > 0) std::memcpy(field, text, n);
  // n is at most capacity - 1, so this clears at least one byte, which is the terminator. Clearing
  // the whole rest also removes what a longer earlier text left behind.
  std::memset(field + n, 0, capacity - n);
}

// Walks the text once, counting open braces and brackets together and jumping over each string as
// a unit, so brackets and quotes inside strings never affect the depth.
void uiManifestString(const char* text, size_t length, const char* key, char* out, size_t capacity) noexcept {
  if (out == nullptr || capacity == 0) return;
  // Emptied before the other checks, so that an early return further down leaves an empty text and
  // not the caller's old bytes.
  out[0] = '\0';
  // A capacity below 2 would make the unsigned capacity - 2 further down wrap to a huge limit.
  if (text == nullptr || key == nullptr || capacity < 2) return;
  const size_t keyLength = std::strlen(key);
  size_t depth = 0;
  size_t i = 0;
  while (i < length) {
    const char c = text[i];
    if (c == '"') {
      size_t close = 0;
      if (!findStringEnd(text, length, i, close)) return;
      // The key is compared byte for byte with the raw text, so a key spelled with escapes in the
      // manifest does not match. Depth 1 means directly inside the outermost bracket.
      const bool isKey = depth == 1 && close - i - 1 == keyLength && std::memcmp(text + i + 1, key, keyLength) == 0;
      i = close + 1;
      if (!isKey) continue;
      size_t j = i;
      while (j < length && isSpace(text[j])) ++j;
      // i already stands just after the string, so the scan resumes there and handles the
      // character found here in the normal way.
      if (j >= length || text[j] != ':') continue;  // a value that happens to read like the key
      ++j;
      while (j < length && isSpace(text[j])) ++j;
      // This member decides, whatever its value is.
      if (j >= length || text[j] != '"') return;
      ++j;
      size_t n = 0;
      for (; j < length; ++j) {
        const char v = text[j];
        // The closing quote is tested before the length, so a value that fills the limit exactly
        // is accepted. With capacity 64, 62 bytes followed by the quote return here, while a 63rd
        // byte reaches the test below with n at 62 and gives up.
        if (v == '"' || v == '\\') {
          out[n] = '\0';
          return;
        }
        if (n >= capacity - 2) break;  // too long for the field
        out[n++] = v;
      }
      // Too long, or the text ended inside the value.
      out[0] = '\0';
      return;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // The outermost object (or a stray closer) is done: nothing after it
      // is a member of it.
      if (depth <= 1) return;
      // Reached only at depth 2 or more, so the unsigned count cannot wrap.
      --depth;
    }
    ++i;
  }
}

UiBundleFacts readUiBundleFactsForImage(const char* imagePath) {
  UiBundleFacts facts;
  if (imagePath == nullptr || imagePath[0] == '\0') return facts;
  std::string path = imagePath;
  // The image's own name, then the folder that holds it.
  for (int i = 0; i < 2; ++i) {
    // Each round cuts the last path component: /p/Contents/x86_64-linux/Plimb.so becomes
    // /p/Contents/x86_64-linux, then /p/Contents. A path with fewer than two slashes runs out here
    // and gives empty facts.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return facts;
    path.resize(slash);
  }
  path += "/Resources/ui/manifest.json";
  const std::string text = readManifest(path);
  if (text.empty()) return facts;
  // Each call scans from the start, so the members may come in any order. The field sizes of 64,
  // 64 and 80 bytes admit values of up to 62, 62 and 78 bytes.
  uiManifestString(text.data(), text.size(), "buildTime", facts.buildTime, sizeof facts.buildTime);
  uiManifestString(text.data(), text.size(), "sourceRevision", facts.sourceRevision, sizeof facts.sourceRevision);
  uiManifestString(text.data(), text.size(), "sha256", facts.sha256, sizeof facts.sha256);
  return facts;
}

void writeDiagnosticIdentityJson(std::string& out, DiagnosticTarget target) {
  writeDiagnosticIdentityJson(out, target, ownUiBundleFacts());
}

void writeDiagnosticIdentityJson(std::string& out, DiagnosticTarget target, const UiBundleFacts& ui) {
  out += '{';
  Members m(out);
  jsonAppendQuoted(m.key("moduleId"), kBundleIdentifier);
  jsonAppendQuoted(m.key("name"), kPluginName);
  jsonAppendQuoted(m.key("vendor"), kPluginVendor);
  jsonAppendQuoted(m.key("version"), kPluginVersion);
  jsonAppendQuoted(m.key("hostClass"), "effect");
  jsonAppendQuoted(m.key("target"), diagnosticTargetName(target));
  jsonAppendQuoted(m.key("sdkVersion"), "0.0.0");
  m.key("build") += "{\"mode\":\"production\",\"configuration\":\"Release\"}";
  // Without any known fact the member is left out altogether, not written as an empty object.
  if (hasText(ui.buildTime) || hasText(ui.sourceRevision) || hasText(ui.sha256)) {
    // s is the same string as out, so the nested object lands directly after its key.
    std::string& s = m.key("ui");
    s += '{';
    Members u(s);
    if (hasText(ui.buildTime)) appendField(u.key("buildTime"), ui.buildTime);
    if (hasText(ui.sourceRevision)) appendField(u.key("sourceRevision"), ui.sourceRevision);
    if (hasText(ui.sha256)) appendField(u.key("sha256"), ui.sha256);
    s += '}';
  }
  // These values are appended as ready-made JSON without quoting, so an edit to them has to keep
  // them valid JSON.
  m.key("ratePolicy") += "{\"mode\":\"host-native\"}";
  m.key("state") += "{\"version\":1,\"maxBytes\":65536}";
  m.key("ports") +=
      "[{\"id\":\"in\",\"kind\":\"audio\",\"direction\":\"input\",\"busRole\":\"main\",\"channels\":2},"
      "{\"id\":\"out\",\"kind\":\"audio\",\"direction\":\"output\",\"busRole\":\"main\",\"channels\":2},"
      "{\"id\":\"midi-in\",\"kind\":\"midi\",\"direction\":\"input\",\"busRole\":\"main\"}]";
  out += '}';
}

void writeDiagnosticCapabilitiesJson(std::string& out) { out += "{\"feeds\":[],\"commands\":[],\"maxFeedHz\":0}"; }

void writeDiagnosticPresetStateJson(std::string& out, const PresetStateFacts& facts) {
  out += '{';
  Members m(out);
  jsonAppendNumber(m.key("factoryCount"), facts.factoryCount);
  if (hasText(facts.currentId)) appendField(m.key("currentId"), facts.currentId);
  if (hasText(facts.currentName)) appendField(m.key("currentName"), facts.currentName);
  appendBool(m.key("dirty"), facts.dirty != 0);
  appendBool(m.key("userPresetsSupported"), facts.userPresetsSupported != 0);
  // Zero is a real length and is written; only a negative value means there is none.
  if (facts.lastStateBytes >= 0) jsonAppendNumber(m.key("lastStateBytes"), static_cast<double>(facts.lastStateBytes));
  // The bank writer puts out its id without checking it, so the test for a non-empty id belongs
  // here.
  if (facts.bank.present != 0 && hasText(facts.bank.id)) writeDiagnosticBankJson(m.key("bank"), facts.bank);
  out += '}';
}

void writeDiagnosticBankJson(std::string& out, const BankFacts& facts) {
  out += '{';
  Members m(out);
  appendField(m.key("id"), facts.id);
  if (hasText(facts.name)) appendField(m.key("name"), facts.name);
  if (hasText(facts.kind)) appendField(m.key("kind"), facts.kind);
  if (hasText(facts.version)) appendField(m.key("version"), facts.version);
  if (hasText(facts.sha256)) appendField(m.key("sha256"), facts.sha256);
  if (hasText(facts.source)) appendField(m.key("source"), facts.source);
  if (hasText(facts.entryId)) appendField(m.key("entryId"), facts.entryId);
  // Pairs each count with its member name so that one rule serves them all: negative is left out,
  // zero is written. The table's order is the order in the output.
  const struct {
    const char* name;
    int32_t value;
  } counts[] = {
      {"index", facts.index},
      {"zoneCount", facts.zoneCount},
      {"roundRobinGroups", facts.roundRobinGroups},
      {"chokeGroups", facts.chokeGroups},
      {"velocityLayers", facts.velocityLayers},
      {"padCount", facts.padCount},
  };
  for (const auto& c : counts)
    if (c.value >= 0) jsonAppendNumber(m.key(c.name), c.value);
  out += '}';
}

void appendDiagnosticHelloBlocks(std::string& out, DiagnosticTarget target, const HostFacts& host,
                                 const PresetStateFacts& presets) {
  out += ",\"identity\":";
  writeDiagnosticIdentityJson(out, target);
  // Also false for a NaN rate, so the host block is left out then too.
  if (host.sampleRate > 0) {
    out += ",\"host\":";
    writeDiagnosticHostJson(out, host);
  }
  out += ",\"diagnostics\":";
  writeDiagnosticCapabilitiesJson(out);
  out += ",\"presetState\":";
  writeDiagnosticPresetStateJson(out, presets);
}

uint32_t compiledBankCount() noexcept { return 0; }

bool describeCompiledBank(uint32_t /*index*/, BankFacts& out) noexcept {
  // Overwritten although the answer is false, so a caller that looks at the record anyway finds no
  // leftovers from an earlier bank.
  out = BankFacts{};
  return false;
}

bool writeDiagnosticBanksJson(std::string& /*out*/) { return false; }

}  // namespace norve
