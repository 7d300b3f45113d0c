/*
 * Turns page bytes into UTF-8 text. sniff_encoding picks an Encoding Standard name from a
 * byte-order mark, the Content-Type charset, a <meta> found by prescan_meta_charset, or a UTF-8
 * validity test, and decode_as then decodes with that name. Labels resolve through an index built
 * once from ENCODING_LABELS. UTF-8 goes to to_valid_utf8; windows-1252, ISO-8859-16 and
 * x-user-defined are decoded from local high-half tables; every other encoding goes through ICU
 * converters cached per thread and set to emit U+FFFD. The prescan reads attributes with
 * get_attribute, which advances a position shared with its caller.
 */
#include "core/charset.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include "core/utf8.h"

namespace vyr {
namespace {

// The whitespace set is tab, LF, FF, CR and space; vertical tab is not in it.
bool is_ascii_space(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }
// Only A to Z change, by adding 32; every other byte, non-ASCII ones included, passes through
// unchanged.
unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// `lower_word` must already be lower case, because only `s` is folded. The first test asks whether
// fewer than lower_word.size() bytes remain after `at`; an `at` past the end counts as zero
// remaining, so the function returns false without indexing.
bool starts_with_ci(std::string_view s, size_t at, std::string_view lower_word) {
  if (s.size() - std::min(at, s.size()) < lower_word.size()) return false;
  for (size_t i = 0; i < lower_word.size(); ++i)
    if (ascii_lower(s[at + i]) != static_cast<unsigned char>(lower_word[i])) return false;
  return true;
}

// The Encoding Standard's label table: each encoding's name, then its labels.
struct EncodingLabels {
  std::string_view name;
  // Labels are stored lower case, because encoding_for_label folds its input before the lookup.
  std::initializer_list<std::string_view> labels;
};
const EncodingLabels ENCODING_LABELS[] = {
    {"UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
    {"IBM866", {"866", "cp866", "csibm866", "ibm866"}},
    {"ISO-8859-2",
     {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
      "latin2"}},
    {"ISO-8859-3",
     {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
      "latin3"}},
    {"ISO-8859-4",
     {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
      "latin4"}},
    {"ISO-8859-5",
     {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
      "iso_8859-5:1988"}},
    {"ISO-8859-6",
     {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
      "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
    {"ISO-8859-7",
     {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
      "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
    {"ISO-8859-8",
     {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
      "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
    {"ISO-8859-8-I", {"csiso88598i", "iso-8859-8-i", "logical"}},
    {"ISO-8859-10", {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
    {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
    {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
    {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
    {"ISO-8859-16", {"iso-8859-16"}},
    {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
    {"KOI8-U", {"koi8-ru", "koi8-u"}},
    {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
    {"windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
    {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
    {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
    {"windows-1252",
     {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
      "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
      "x-cp1252"}},
    {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
    {"windows-1254",
     {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
      "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
    {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
    {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
    {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
    {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
    {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
    {"GBK", {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
    {"gb18030", {"gb18030"}},
    {"Big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
    {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
    {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
    {"Shift_JIS", {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
    {"EUC-KR",
     {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601",
      "ksc_5601", "windows-949"}},
    {"replacement", {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
    {"UTF-16BE", {"unicodefffe", "utf-16be"}},
    {"UTF-16LE", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
    {"x-user-defined", {"x-user-defined"}},
};

// Built on first call and never freed, so the views into the literals stay valid for the whole
// program; a function-local static is initialised once even when several threads make the first
// call. emplace keeps the first name should a label repeat.
const std::unordered_map<std::string_view, std::string_view>& LABEL_INDEX() {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, std::string_view>();
    for (const auto& e : ENCODING_LABELS)
      for (std::string_view label : e.labels) m->emplace(label, e.name);
    return m;
  }();
  return *index;
}

// ICU's converter for an encoding whose decoder the Encoding Standard defines
// by an index ICU also carries. The GBK decoder is the gb18030 decoder; the
// Shift_JIS, EUC-KR and Big5 decoders are Microsoft's and HKSCS's supersets.
const char* icu_converter_name(std::string_view encoding) {
  static const std::unordered_map<std::string_view, const char*> NAMES = {
      {"GBK", "gb18030"},          {"gb18030", "gb18030"},         {"Big5", "Big5-HKSCS"},
      {"Shift_JIS", "windows-31j"}, {"EUC-KR", "windows-949"},       {"EUC-JP", "EUC-JP"},
      {"ISO-2022-JP", "ISO-2022-JP"}, {"ISO-8859-8-I", "ISO-8859-8"}, {"UTF-16LE", "UTF-16LE"},
      {"UTF-16BE", "UTF-16BE"},    {"IBM866", "IBM866"},           {"KOI8-R", "KOI8-R"},
      {"KOI8-U", "KOI8-U"},        {"macintosh", "macintosh"},     {"x-mac-cyrillic", "x-mac-cyrillic"},
      {"windows-874", "windows-874"},
  };
  // A null result makes decode_as hand the standard name to ICU as it stands.
  if (auto it = NAMES.find(encoding); it != NAMES.end()) return it->second;
  return nullptr;  // the ISO-8859-n and windows-125n names are ICU's own
}

// Every ill-formed or unmapped sequence becomes U+FFFD, as the Encoding
// Standard's decoders emit; ICU's default would write U+001A for some tables.
void to_u_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                      UConverterCallbackReason reason, UErrorCode* err) {
  // Reasons above UCNV_IRREGULAR (reset, close, clone) do not concern bad input and are left to
  // ICU. For unassigned, illegal and irregular input, the error is cleared and one U+FFFD is
  // written in place of the offending sequence.
  if (reason > UCNV_IRREGULAR) return;
  *err = U_ZERO_ERROR;
  const UChar fffd = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &fffd, 1, 0, err);
}

// Lets each cached converter be closed with ucnv_close when the thread's cache is destroyed.
struct ConverterClose {
  void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterClose>;

// One converter per encoding per thread: a UConverter holds conversion state
// and is not safe to share, and opening one costs more than most pages.
Result<UConverter*> thread_converter(const std::string& icu_name) {
  // Keyed by ICU name and alive until the thread exits. The returned pointer is owned by this
  // cache and belongs to the calling thread only.
  thread_local std::unordered_map<std::string, Converter> cache;
  if (auto it = cache.find(icu_name); it != cache.end()) return it->second.get();
  UErrorCode err = U_ZERO_ERROR;
  Converter c(ucnv_open(icu_name.c_str(), &err));
  // Nothing is cached on failure, so a later call tries to open the converter again.
  if (U_FAILURE(err) || !c)
    return Error("cannot open converter for " + icu_name + ": " + u_errorName(err));
  // The UTF-8 converter serves only as the target in decode_with_icu, where the to-Unicode
  // callback does not run, so it keeps ICU's defaults.
  if (icu_name != "UTF-8") {
    ucnv_setToUCallBack(c.get(), to_u_replacement, nullptr, nullptr, nullptr, &err);
    if (U_FAILURE(err)) return Error("cannot set up converter for " + icu_name + ": " + u_errorName(err));
  }
  UConverter* raw = c.get();
  cache.emplace(icu_name, std::move(c));
  return raw;
}

// Converts in one ucnv_convertEx call through a 4,096-unit UTF-16 pivot. reset=true clears any
// state either cached converter kept from an earlier call on this thread. flush=true marks the end
// of input, so a truncated trailing sequence reaches the callback and becomes U+FFFD. For 10 input
// bytes the output buffer is 46 bytes.
Result<std::string> decode_with_icu(std::string_view bytes, const char* icu_name) {
  auto from = thread_converter(icu_name);
  if (!from.ok()) return from.error();
  auto to = thread_converter("UTF-8");
  if (!to.ok()) return to.error();
  // One input byte yields at most three UTF-8 bytes (a BMP character or
  // U+FFFD), and four input bytes at most four (a supplementary character).
  std::string out(bytes.size() * 3 + 16, '\0');
  char* target = out.data();
  const char* source = bytes.data();
  std::array<UChar, 4096> pivot;
  UChar* pivot_source = pivot.data();
  UChar* pivot_target = pivot.data();
  UErrorCode err = U_ZERO_ERROR;
  ucnv_convertEx(*to, *from, &target, out.data() + out.size(), &source, bytes.data() + bytes.size(), pivot.data(),
                 &pivot_source, &pivot_target, pivot.data() + pivot.size(), true, true, &err);
  if (U_FAILURE(err)) return Error(std::string("cannot decode from ") + icu_name + ": " + u_errorName(err));
  // Shrinks the buffer to the bytes actually written.
  out.resize(target - out.data());
  return out;
}

// windows-1252 is the fallback for every page that is not UTF-8, and all of
// ISO-8859-1 and ASCII: decoded here from the standard's index. ICU's table
// would map 0x81, 0x8D, 0x8F, 0x90 and 0x9D to U+FFFD, the standard to C1.
// ICU's data carries no ISO-8859-16 at all, and x-user-defined is arithmetic.
const char16_t WINDOWS_1252_80_9F[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
// Code points for bytes 0xA0 to 0xFF; index 0 is byte 0xA0.
const char16_t ISO_8859_16_A0_FF[96] = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF};

// The code points of bytes 0x80 to 0xFF in one single-byte encoding.
using HighHalf = std::array<char16_t, 128>;

// Each table is built once. windows-1252 takes 0x80 to 0x9F from WINDOWS_1252_80_9F and maps 0xA0
// to 0xFF to the same code point (byte 0xE9 gives U+00E9). ISO-8859-16 maps 0x80 to 0x9F to the C1
// control of the same value and takes the rest from its table. x-user-defined maps byte b to
// U+F700 + b (0x80 gives U+F780). Any other name gets the windows-1252 table.
const HighHalf& high_half(std::string_view encoding) {
  static const HighHalf WINDOWS_1252 = [] {
    HighHalf t;
    for (int i = 0; i < 128; ++i) t[i] = i < 32 ? WINDOWS_1252_80_9F[i] : static_cast<char16_t>(0x80 + i);
    return t;
  }();
  static const HighHalf ISO_8859_16 = [] {
    HighHalf t;
    for (int i = 0; i < 128; ++i) t[i] = i < 32 ? static_cast<char16_t>(0x80 + i) : ISO_8859_16_A0_FF[i - 32];
    return t;
  }();
  static const HighHalf USER_DEFINED = [] {
    HighHalf t;
    for (int i = 0; i < 128; ++i) t[i] = static_cast<char16_t>(0xF780 + i);
    return t;
  }();
  if (encoding == "ISO-8859-16") return ISO_8859_16;
  if (encoding == "x-user-defined") return USER_DEFINED;
  return WINDOWS_1252;
}

// Writes one code point below U+10000 as one to three UTF-8 bytes. There is no four-byte form, and
// every high-half entry is a char16_t, so none is needed. Example: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string decode_single_byte(std::string_view bytes, const HighHalf& high) {
  std::string out;
  // Bytes below 0x80 are copied one for one; the extra eighth is room for the multi-byte forms of
  // high bytes.
  out.reserve(bytes.size() + bytes.size() / 8);
  for (unsigned char c : bytes) {
    if (c < 0x80)
      out.push_back(static_cast<char>(c));
    else
      append_utf8(out, high[c - 0x80]);
  }
  return out;
}

// Only the UTF-8, UTF-16BE and UTF-16LE marks are recognised; the result is empty when the bytes
// begin with none of them.
std::string_view bom_encoding(std::string_view b) {
  if (b.size() >= 3 && b.substr(0, 3) == "\xEF\xBB\xBF") return "UTF-8";
  if (b.size() >= 2 && b.substr(0, 2) == "\xFE\xFF") return "UTF-16BE";
  if (b.size() >= 2 && b.substr(0, 2) == "\xFF\xFE") return "UTF-16LE";
  return {};
}

// A mark is removed only when it matches the encoding being decoded. Bytes that begin FF FE but
// are decoded as windows-1252 keep those two bytes.
size_t bom_length(std::string_view bytes, std::string_view encoding) {
  std::string_view bom = bom_encoding(bytes);
  if (bom.empty() || bom != encoding) return 0;
  return encoding == "UTF-8" ? 3 : 2;
}

// The standard's "algorithm for extracting a character encoding from a meta
// element", over a content attribute's value.
std::string_view charset_in_meta_content(std::string_view s) {
  // Each pass finds the next case-insensitive "charset" at or after pos. When no '=' follows it
  // (after spaces), the search resumes just past that word, so "charsetx; charset=utf-8" finds the
  // second occurrence.
  size_t pos = 0;
  while (true) {
    size_t at = std::string_view::npos;
    for (size_t i = pos; i + 7 <= s.size(); ++i)
      if (starts_with_ci(s, i, "charset")) {
        at = i;
        break;
      }
    if (at == std::string_view::npos) return {};
    pos = at + 7;
    while (pos < s.size() && is_ascii_space(s[pos])) ++pos;
    if (pos >= s.size() || s[pos] != '=') continue;
    ++pos;
    while (pos < s.size() && is_ascii_space(s[pos])) ++pos;
    if (pos >= s.size()) return {};
    // A quoted value needs its closing quote, or no encoding is returned. An unquoted value runs
    // to ';' or whitespace. Either way the text goes through encoding_for_label, so an unknown
    // label gives an empty result. The returned view points into the label index, not into `s`, so
    // it outlives the attribute string it came from.
    if (s[pos] == '"' || s[pos] == '\'') {
      size_t end = s.find(s[pos], pos + 1);
      if (end == std::string_view::npos) return {};
      return encoding_for_label(s.substr(pos + 1, end - pos - 1));
    }
    size_t end = pos;
    while (end < s.size() && s[end] != ';' && !is_ascii_space(s[end])) ++end;
    return encoding_for_label(s.substr(pos, end - pos));
  }
}

// The prescan's "get an attribute", over bytes[pos, end). Returns false when
// there is none (a '>' or the end of the scanned bytes).
struct Attribute {
  // Both are ASCII-lowercased as they are read.
  std::string name, value;
};
// On true, `pos` is left just after the attribute. A name ends at whitespace, '/', '>', or an '='
// once at least one name byte has been read, so a leading '=' becomes part of the name. Reaching
// the end of the bytes inside an attribute returns false, just as a '>' does. Example: ` Charset =
// "UTF-8">` gives name "charset", value "utf-8", and leaves pos on '>'.
bool get_attribute(std::string_view b, size_t& pos, Attribute& attr) {
  const size_t end = b.size();
  auto at = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  while (pos < end && (is_ascii_space(at(pos)) || at(pos) == '/')) ++pos;
  if (pos >= end || at(pos) == '>') return false;
  attr.name.clear();
  attr.value.clear();
  for (;; ++pos) {
    if (pos >= end) return false;
    unsigned char c = at(pos);
    if (c == '=' && !attr.name.empty()) {
      ++pos;
      // Jumps past the spaces-then-'=' check below, because this '=' has already been consumed.
      goto value;
    }
    if (is_ascii_space(c)) break;
    // pos stays on the '/' or '>', so the next call skips the '/' or stops at the '>'.
    if (c == '/' || c == '>') return true;
    attr.name.push_back(static_cast<char>(ascii_lower(c)));
  }
  while (pos < end && is_ascii_space(at(pos))) ++pos;
  if (pos >= end) return false;
  // A name followed by spaces and no '=' is an attribute with an empty value; pos stays on the
  // byte after the spaces.
  if (at(pos) != '=') return true;
  ++pos;
value:
  while (pos < end && is_ascii_space(at(pos))) ++pos;
  if (pos >= end) return false;
  if (unsigned char q = at(pos); q == '"' || q == '\'') {
    for (++pos; pos < end; ++pos) {
      if (at(pos) == q) {
        ++pos;
        return true;
      }
      attr.value.push_back(static_cast<char>(ascii_lower(at(pos))));
    }
    return false;
  }
  // `name=>` gives an empty value and leaves pos on the '>'.
  if (at(pos) == '>') return true;
  for (; pos < end; ++pos) {
    unsigned char c = at(pos);
    if (is_ascii_space(c) || c == '>') return true;
    attr.value.push_back(static_cast<char>(ascii_lower(c)));
  }
  return false;
}

// OR-ing with 0x20 folds upper case onto lower; only bytes 0x41 to 0x5A and 0x61 to 0x7A land in a
// to z.
bool is_ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

}  // namespace

// A label longer than 32 bytes after trimming is rejected before lowering, which keeps the copy
// inside the fixed buffer.
std::string_view encoding_for_label(std::string_view label) {
  label = trim_ascii_space(label);
  if (label.empty() || label.size() > 32) return {};
  char lowered[32];
  for (size_t i = 0; i < label.size(); ++i) lowered[i] = static_cast<char>(ascii_lower(label[i]));
  const auto& index = LABEL_INDEX();
  auto it = index.find(std::string_view(lowered, label.size()));
  return it == index.end() ? std::string_view() : it->second;
}

// Example: `text/html; charset="gb2312"`. pos skips the space after ';', eq stops at '=', the name
// is "charset", and the value is gb2312 without its quotes. A parameter with no '=' is skipped. A
// quoted value with no closing quote takes the rest of the string and ends the loop. The first
// non-empty charset is returned; an empty one lets the search go on. The name match is
// case-insensitive and needs exactly seven bytes.
std::string_view content_type_charset(std::string_view ct) {
  // Parameters after the first ';': name=value or name="quoted", in order.
  size_t pos = ct.find(';');
  while (pos != std::string_view::npos && pos < ct.size()) {
    ++pos;
    while (pos < ct.size() && (ct[pos] == ' ' || ct[pos] == '\t')) ++pos;
    size_t eq = pos;
    while (eq < ct.size() && ct[eq] != '=' && ct[eq] != ';') ++eq;
    std::string_view name = trim_ascii_space(ct.substr(pos, eq - pos));
    if (eq >= ct.size() || ct[eq] == ';') {
      pos = eq;
      continue;
    }
    size_t v = eq + 1;
    std::string_view value;
    if (v < ct.size() && ct[v] == '"') {
      size_t close = ct.find('"', v + 1);
      value = ct.substr(v + 1, close == std::string_view::npos ? std::string_view::npos : close - v - 1);
      pos = close == std::string_view::npos ? close : ct.find(';', close);
    } else {
      size_t semi = ct.find(';', v);
      value = trim_ascii_space(ct.substr(v, semi == std::string_view::npos ? std::string_view::npos : semi - v));
      pos = semi;
    }
    if (name.size() == 7 && starts_with_ci(name, 0, "charset") && !value.empty()) return value;
  }
  return {};
}

// Scans only the first 1,024 bytes. Comments are skipped whole. A <meta followed by space or '/'
// has its attributes read. Any other tag has its attributes read and dropped, so a '>' inside a
// quoted value does not end the tag. <!, </ and <? run to the next '>'. Any construct that runs
// past the scanned bytes ends the prescan with no result.
std::string_view prescan_meta_charset(std::string_view bytes) {
  const std::string_view b = bytes.substr(0, 1024);
  const size_t end = b.size();
  auto at = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  Attribute attr;
  for (size_t pos = 0; pos < end; ++pos) {
    if (at(pos) != '<') continue;
    if (b.substr(pos, 4) == "<!--") {
      size_t close = b.find("-->", pos + 2);
      if (close == std::string_view::npos) return {};
      // pos lands on the last '-' of "-->", and the loop's ++pos moves to the '>'. The search
      // starts at pos + 2, so "<!-->" closes on its own dashes.
      pos = close + 2;
      continue;
    }
    if (starts_with_ci(b, pos, "<meta") && pos + 5 < end &&
        (is_ascii_space(at(pos + 5)) || at(pos + 5) == '/')) {
      pos += 6;
      // Only the first occurrence of each attribute name counts. Names are wrapped in newlines so
      // one name cannot match inside another.
      std::string seen;  // attribute names already met, '\n'-separated
      bool got_pragma = false;
      int need_pragma = -1;  // -1 unset, 0 false, 1 true
      std::string_view charset;
      while (get_attribute(b, pos, attr)) {
        std::string key = "\n" + attr.name + "\n";
        if (seen.find(key) != std::string::npos) continue;
        seen += key;
        if (attr.name == "http-equiv") {
          if (attr.value == "content-type") got_pragma = true;
        } else if (attr.name == "content") {
          std::string_view found = charset_in_meta_content(attr.value);
          // A charset attribute wins whichever comes first: it overwrites a charset found in
          // content. content fills in only while charset is still empty, which is also the case
          // after a charset attribute with an unknown label.
          if (!found.empty() && charset.empty()) {
            charset = found;
            need_pragma = 1;
          }
        } else if (attr.name == "charset") {
          charset = encoding_for_label(attr.value);
          need_pragma = 0;
        }
      }
      // The attributes ran past the scanned bytes.
      if (pos >= end) return {};
      // The meta is passed over, and scanning goes on from its '>', when it declares nothing
      // usable: neither charset nor content, a content charset without http-equiv="content-type",
      // or an unknown label.
      if (need_pragma == -1 || (need_pragma == 1 && !got_pragma) || charset.empty()) continue;
      if (charset == "UTF-16BE" || charset == "UTF-16LE") return "UTF-8";
      if (charset == "x-user-defined") return "windows-1252";
      return charset;
    }
    // An ordinary start or end tag: its name is skipped, then its attributes are read only to find
    // where the tag ends.
    if (pos + 1 < end && (is_ascii_letter(at(pos + 1)) ||
                          (at(pos + 1) == '/' && pos + 2 < end && is_ascii_letter(at(pos + 2))))) {
      while (pos < end && !is_ascii_space(at(pos)) && at(pos) != '>') ++pos;
      while (get_attribute(b, pos, attr)) {
      }
      if (pos >= end) return {};
      continue;
    }
    // pos is set to the '>', and the loop's ++pos steps past it.
    if (pos + 1 < end && (at(pos + 1) == '!' || at(pos + 1) == '/' || at(pos + 1) == '?')) {
      size_t close = b.find('>', pos + 2);
      if (close == std::string_view::npos) return {};
      pos = close;
    }
  }
  return {};
}

// The order of precedence: byte-order mark, then HTTP charset, then meta, then the UTF-8 test. An
// unknown label at any step yields empty and falls through to the next.
std::string_view sniff_encoding(std::string_view bytes, std::string_view http_content_type) {
  if (std::string_view bom = bom_encoding(bytes); !bom.empty()) return bom;
  if (std::string_view http = encoding_for_label(content_type_charset(http_content_type)); !http.empty())
    return http;
  if (std::string_view meta = prescan_meta_charset(bytes); !meta.empty()) return meta;
  // Validity is tested over all the bytes, not only the 1,024 that the prescan reads.
  return is_valid_utf8(bytes) ? "UTF-8" : "windows-1252";
}

Result<std::string> decode_as(std::string_view bytes, std::string_view encoding) {
  // The mark is removed before dispatch, so no decoder below sees it.
  bytes.remove_prefix(bom_length(bytes, encoding));
  if (encoding == "UTF-8") return to_valid_utf8(bytes);
  if (encoding == "windows-1252" || encoding == "ISO-8859-16" || encoding == "x-user-defined")
    return decode_single_byte(bytes, high_half(encoding));
  // Non-empty input becomes a single U+FFFD; empty input stays empty.
  if (encoding == "replacement") return std::string(bytes.empty() ? "" : "\xEF\xBF\xBD");
  // An encoding name from the table is ICU's name too unless mapped above.
  bool known = false;
  // Rejects any name outside the table before ICU is asked to open it.
  for (const auto& e : ENCODING_LABELS) known = known || e.name == encoding;
  if (!known) return Error("unknown encoding " + std::string(encoding));
  const char* icu = icu_converter_name(encoding);
  // The temporary string lives until the end of the full expression, which covers the call.
  return decode_with_icu(bytes, icu ? icu : std::string(encoding).c_str());
}

// Whenever a mark decided the encoding, decode_as removes that same mark, because the sniffed name
// is the mark's own.
Result<std::string> decode_page(std::string_view bytes, std::string_view http_content_type) {
  return decode_as(bytes, sniff_encoding(bytes, http_content_type));
}

}  // namespace vyr
