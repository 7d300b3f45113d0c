#include "extract/page_scan.h"

#include <array>
#include <cstring>

#include <emmintrin.h>
#include <initializer_list>

#include "core/utf8.h"
#include "extract/html.h"
#include "extract/html_tokens.h"
#include "extract/html_tree_builder.h"

namespace vyr::extract {

namespace scan {
namespace {

constexpr size_t NPOS = std::string_view::npos;

// The characters that end a tag's names and unquoted values, as a table:
// tags are most of a page's markup, and these loops are the scan's hottest.
enum : unsigned char { SPACE = 1, SLASH = 2, GT = 4, EQ = 8 };
constexpr std::array<unsigned char, 256> CHAR_CLASSES = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned char c : {' ', '\t', '\n', '\f', '\r'}) t[c] = SPACE;
  t['/'] = SLASH;
  t['>'] = GT;
  t['='] = EQ;
  return t;
}();
unsigned char char_class(char c) { return CHAR_CLASSES[static_cast<unsigned char>(c)]; }

// The position of the first character at or after `i` in one of `classes`,
// or the end.
size_t skip_until(std::string_view s, size_t i, unsigned char classes) {
  while (i < s.size() && (char_class(s[i]) & classes) == 0) ++i;
  return i;
}

// The first `c` at or after `from`, or NPOS. Attribute values are mostly
// short: sixteen bytes are compared at a time in place, where a library
// call would cost more than the search.
size_t find_byte(std::string_view s, size_t from, char c) {
  const size_t n = s.size();
  const __m128i want = _mm_set1_epi8(c);
  for (; from + 16 <= n; from += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + from));
    const int hits = _mm_movemask_epi8(_mm_cmpeq_epi8(chunk, want));
    if (hits != 0) return from + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
  }
  for (; from < n; ++from)
    if (s[from] == c) return from;
  return NPOS;
}

// The attribute's index in SCANNED_ATTRS, or -1.
int kept_attr(std::string_view name) {
  char lowered[16];
  if (name.size() < 3 || name.size() > sizeof lowered) return -1;
  for (size_t k = 0; k < name.size(); ++k) lowered[k] = lower(name[k]);
  return html::scanned_attr(std::string_view(lowered, name.size()));
}

// Reads a tag from the first character of its name to just past its ">".
// False when the page ends inside the tag, which the tokenizer drops.
bool read_tag(std::string_view s, size_t& i, Tag& tag) {
  const size_t n = s.size();
  const size_t name_start = i;
  i = skip_until(s, i, SPACE | SLASH | GT);
  if (i >= n) return false;
  tag.name_len = i - name_start;
  tag.raw_name = s.substr(name_start, tag.name_len);
  if (tag.kept != nullptr && equals_nocase(tag.raw_name, "svg")) tag.foreign = true;
  if (tag.name_len <= Tag::NAME_CAP) {
    for (size_t k = 0; k < tag.name_len; ++k) tag.name_buf[k] = lower(s[name_start + k]);
  } else {
    tag.name_len = Tag::NAME_CAP + 1;
  }
  if (s[i] == '>') {
    ++i;
    return true;
  }
  // Attributes, from the before-attribute-name state on.
  enum class State { BeforeName, SelfClosing } state = State::BeforeName;
  for (;;) {
    if (i >= n) return false;
    char c = s[i];
    if (state == State::SelfClosing) {
      if (c == '>') {
        ++i;
        tag.self_closing = true;
        return true;
      }
      tag.stray_slash = true;
      state = State::BeforeName;
      continue;
    }
    if (is_space(c)) {
      ++i;
      continue;
    }
    if (c == '/') {
      ++i;
      state = State::SelfClosing;
      continue;
    }
    if (c == '>') {
      ++i;
      return true;
    }
    // Attribute name: its first character is taken whatever it is ("=" too).
    const size_t attr_start = i++;
    i = skip_until(s, i, SPACE | SLASH | GT | EQ);
    // Of repeated attributes the tokenizer keeps the first.
    const std::string_view attr_name = s.substr(attr_start, i - attr_start);
    const bool is_type = !tag.has_type && equals_nocase(attr_name, "type");
    if (is_type) tag.has_type = true;
    int kept = tag.kept != nullptr ? kept_attr(attr_name) : -1;
    if (kept < 0 && tag.foreign && tag.kept != nullptr && equals_nocase(attr_name, "xlink:href")) kept = kept_attr("href");
    for (size_t k = tag.kept_from; kept >= 0 && k < tag.kept->size(); ++k)
      if ((*tag.kept)[k].name == kept) kept = -1;
    auto keep_value = [&](std::string_view value, char quote) {
      if (kept >= 0) tag.kept->push_back({static_cast<uint8_t>(kept), quote, value});
    };
    // After the name.
    while (i < n && is_space(s[i])) ++i;
    if (i >= n) return false;
    if (s[i] != '=') {  // "/", ">" or the next attribute's name
      keep_value({}, 0);
      continue;
    }
    ++i;
    while (i < n && is_space(s[i])) ++i;
    if (i >= n) return false;
    c = s[i];
    std::string_view value;
    char quote = 0;
    if (c == '"' || c == '\'') {
      const size_t close = find_byte(s, i + 1, c);
      if (close == NPOS) return false;
      value = s.substr(i + 1, close - i - 1);
      quote = c;
      i = close + 1;
      // After a quoted value: a space, "/" or ">" as usual; anything else
      // starts the next attribute's name, which the loop does.
    } else if (c == '>') {
      keep_value({}, 0);
      ++i;
      return true;
    } else {
      const size_t start = i;
      i = skip_until(s, i, SPACE | GT);
      if (i >= n) return false;
      value = s.substr(start, i - start);
    }
    keep_value(value, quote);
    if (is_type) {
      tag.type = value;
      tag.type_has_reference = value.find('&') != NPOS;
    }
  }
}

// Where the raw text of an element named `name` ends: the "<" of the first
// "</name" followed by a space, "/" or ">", the only end tag the tokenizer
// accepts there. NPOS when the page ends first.
size_t raw_text_end(std::string_view s, size_t from, std::string_view name) {
  const size_t n = s.size();
  for (size_t at = s.find("</", from); at != NPOS; at = s.find("</", at + 1)) {
    const size_t after = at + 2 + name.size();
    if (after >= n) return NPOS;
    if (equals_nocase(s.substr(at + 2, name.size()), name) && (is_space(s[after]) || s[after] == '/' || s[after] == '>'))
      return at;
  }
  return NPOS;
}

bool is_tag_end(char c) { return is_space(c) || c == '/' || c == '>'; }

// Whether a script's text, up to its first "</script", enters the doubly
// escaped state, where that "</script" would not end it: a "<script" while
// escaped, that is after a "<!--" and before the "-->" that closes it.
bool may_nest_scripts(std::string_view text) {
  size_t at = text.find("<!--");
  if (at == NPOS) return false;
  // Escaped, with the count of dashes just read (2 after "<!--").
  size_t dashes = 2;
  for (at += 4; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '-') {
      ++dashes;
      continue;
    }
    if (c == '>' && dashes >= 2) {
      const size_t next = text.find("<!--", at + 1);
      if (next == NPOS) return false;
      at = next + 3;
      dashes = 2;
      continue;
    }
    dashes = 0;
    if (c == '<' && text.size() - at > 7 && equals_nocase(text.substr(at + 1, 6), "script") && is_tag_end(text[at + 7]))
      return true;
  }
  return false;
}

// Elements of SVG images that neither leave foreign content nor change how
// the tokenizer reads what follows. Anything else inside <svg> declines.
bool is_plain_svg_element(std::string_view name) {
  static constexpr std::string_view NAMES[] = {
      "path",    "g",        "circle",  "rect",           "line",           "polyline", "polygon",
      "ellipse", "defs",     "use",     "symbol",         "lineargradient", "radialgradient", "stop",
      "clippath", "mask",    "pattern", "text",           "tspan",          "image",    "filter",
      "animate", "animatetransform",    "fegaussianblur", "feoffset",       "feblend",  "fecolormatrix",
      "feflood", "fecomposite", "femerge", "femergenode", "marker",         "view",     "a",
      // An image's style sheet is text read as data, not raw text: the same
      // characters as long as it holds no "<", and a "<" starts a tag that
      // this list then judges.
      "style",
  };
  for (std::string_view known : NAMES)
    if (name == known) return true;
  return false;
}

// With a tree builder (BUILDS), the scan also hands it every token; without
// one, none of that code is compiled into the loop.
template <bool BUILDS>
class Scanner {
 public:
  Scanner(std::string_view html, TreeBuilder* tree) : s_(html), tree_(tree) {}

  // False when the page holds markup the scan does not follow exactly.
  bool run() {
    const size_t n = s_.size();
    size_t text_from = 0;  // where the text since the last token began
    for (;;) {
      const void* lt = i_ < n ? std::memchr(s_.data() + i_, '<', n - i_) : nullptr;
      if (lt == nullptr) break;
      const size_t at = static_cast<size_t>(static_cast<const char*>(lt) - s_.data());
      i_ = at + 1;
      // A "<" or "</" that ends the page is text to the tokenizer, but the
      // parser makes an element of it.
      if constexpr (BUILDS) {
        if (i_ >= n || (s_[i_] == '/' && i_ + 1 >= n)) return false;
      }
      if (i_ >= n) break;
      const char c = s_[i_];
      const bool token = c == '!' || c == '?' || is_alpha(c) || (c == '/' && i_ + 1 < n);
      if (!token) continue;  // a "<" in text
      if constexpr (BUILDS) {
        if (!tree_->text(text_from, at, TextMode::Data)) return false;
      }
      bool handled = true;
      if (c == '!') {
        handled = markup_declaration();
      } else if (c == '/') {
        handled = end_tag();
      } else if (c == '?') {
        handled = bogus_comment(i_);
      } else {
        handled = start_tag();
      }
      if (!handled) return false;
      text_from = i_;
    }
    if constexpr (BUILDS) {
      if (!tree_->text(text_from, n, TextMode::Data)) return false;
    }
    return true;
  }

  // After run(): the JSON-LD blocks read, unless a table could have put them
  // in another order (the tree moves some content before a table).
  std::optional<PageScan> blocks() {
    if (blocks_in_tables_ > 1) return std::nullopt;
    return std::move(scan_);
  }

 private:
  using TextMode = html::ScannedTree::TextMode;

  // A bogus comment runs from `from` to the next ">".
  bool bogus_comment(size_t from) {
    const size_t close = s_.find('>', from);
    if (close == NPOS) return false;
    i_ = close + 1;
    return true;
  }

  // At the "!" of "<!".
  bool markup_declaration() {
    const std::string_view rest = s_.substr(i_ + 1);
    if (rest.starts_with("--")) return comment(i_ + 3);
    if (rest.size() >= 7 && equals_nocase(rest.substr(0, 7), "doctype")) {
      const size_t from = i_ + 1;
      if (!bogus_comment(i_)) return false;
      if constexpr (BUILDS) {
        // The parser drops the text after a doctype with a form feed or
        // another control character in it.
        const std::string_view decl = s_.substr(from, i_ - 1 - from);
        for (char c : decl)
          if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == '\x7f') return false;
        tree_->doctype(decl);
      }
      return true;
    }
    // A CDATA section is text inside foreign content, a bogus comment elsewhere.
    if (rest.starts_with("[CDATA[") && in_svg()) return false;
    return bogus_comment(i_ + 1);
  }

  // `body` is just past "<!--". The short closings ("<!-->", "<!--->") and
  // "--!>" are declined: parsers of different ages read them differently.
  bool comment(size_t body) {
    if (body < s_.size() && (s_[body] == '>' || s_.substr(body).starts_with("->"))) return false;
    const size_t close = s_.find("-->", body);
    if (close == NPOS) return false;
    if (s_.substr(body, close + 3 - body).find("--!>") != NPOS) return false;
    i_ = close + 3;
    return true;
  }

  // At the "/" of "</".
  bool end_tag() {
    const char c = s_[i_ + 1];
    if (c == '>') {
      // Nothing to the tokenizer; the parser keeps it as text.
      if constexpr (BUILDS) return false;
      i_ += 2;
      return true;
    }
    if (!is_alpha(c)) return bogus_comment(i_ + 1);
    ++i_;
    Tag tag;
    if (!read_tag(s_, i_, tag)) return false;
    if constexpr (BUILDS) tag.id = tag_id(tag.name());
    if (!end_tag_read(tag)) return false;
    if constexpr (BUILDS) return tree_->end(tag);
    return true;
  }

  bool end_tag_read(const Tag& tag) {
    if (in_svg()) {
      if (tag.is("svg")) {
        --svg_depth_;
        in_svg_text_ = false;
        return true;
      }
      if (tag.is("title") || tag.is("desc")) {
        in_svg_text_ = false;
        return true;
      }
      return is_plain_svg_element(tag.name());
    }
    if (tag.is("select")) in_select_ = false;
    if (tag.is("table") && open_tables_ > 0) --open_tables_;
    return true;
  }

  // At the first letter of a start tag's name.
  bool start_tag() {
    Tag tag;
    if constexpr (BUILDS) {
      tag.kept = &tree_->attrs();
      tag.kept_from = tag.kept->size();
      tag.foreign = in_svg();
    }
    if (!read_tag(s_, i_, tag)) return false;
    const std::string_view name = tag.name();
    tag.id = tag_id(name);
    // What the tag's text is read as, when it is a raw-text or RCDATA element.
    std::optional<TextMode> text_mode;
    if (!in_svg() && !in_select_ && !has(tag.id, SCANNED)) {
      // Most tags: nothing changes how the tokenizer reads on.
    } else if (in_svg()) {
      // Inside <title> and <desc> of an image, tags are HTML again. An
      // image's element is closed at once by a "/" anywhere in its tag, for
      // the parser; only one right before the ">" closes it for the tokenizer.
      if (in_svg_text_ || tag.stray_slash) return false;
      if (name == "svg") {
        if (!tag.self_closing) ++svg_depth_;
      } else if (name == "title" || name == "desc") {
        in_svg_text_ = !tag.self_closing;
      } else if (!is_plain_svg_element(name)) {
        return false;
      }
    } else if (in_select_) {
      // A select ignores most tags, raw-text ones included, so the tokenizer
      // reads on as data where it would not elsewhere.
      if (name == "script") {
        text_mode = TextMode::Raw;
      } else if (name != "option" && name != "optgroup" && name != "hr") {
        return false;
      }
    } else if (has(tag.id, RAW_TEXT)) {
      text_mode = tag.id == K("textarea") || tag.id == K("title") ? TextMode::Data : TextMode::Raw;
    } else if (name == "template" || name == "plaintext" || name == "frameset" || name == "math") {
      return false;
    } else if (name == "svg") {
      if (tag.stray_slash) return false;
      if (!tag.self_closing) svg_depth_ = 1;
    } else if (name == "select") {
      in_select_ = true;
    } else if (name == "table") {
      ++open_tables_;
    }
    if constexpr (BUILDS) {
      if (!tree_->start(tag, tag.kept_from)) return false;
    }
    if (!text_mode) return true;
    return name == "script" ? script(tag) : skip_raw_text(name, *text_mode);
  }

  // Just past a raw-text or RCDATA start tag: on past its end tag.
  bool skip_raw_text(std::string_view name, TextMode mode) {
    const size_t start = i_;
    const size_t end = raw_text_end(s_, i_, name);
    if (end == NPOS) return false;
    if constexpr (BUILDS) {
      // The parser reads such a text differently (decoding its references)
      // once it holds what could start another end tag.
      for (size_t at = s_.find("</", start); at < end; at = s_.find("</", at + 2))
        if (is_alpha(s_[at + 2])) return false;
    }
    if (!end_text(start, end, mode)) return false;
    i_ = end + 2;
    Tag tag;
    return read_tag(s_, i_, tag);
  }

  bool end_text(size_t start, size_t end, TextMode mode) {
    if constexpr (BUILDS) {
      if (!tree_->text(start, end, mode)) return false;
      tree_->end_text();
    }
    return true;
  }

  bool script(const Tag& tag) {
    if (tag.type_has_reference) return false;
    const size_t start = i_;
    const size_t end = raw_text_end(s_, i_, "script");
    if (end == NPOS) return false;
    const std::string_view text = s_.substr(start, end - start);
    if (may_nest_scripts(text)) return false;
    if (!end_text(start, end, TextMode::Raw)) return false;
    i_ = end + 2;
    Tag end_tag;
    if (!read_tag(s_, i_, end_tag)) return false;
    if (tag.has_type && equals_nocase(tag.type, "application/ld+json")) {
      scan_.jsonld_blocks.push_back(html::as_parsed(text));
      if (open_tables_ > 0) ++blocks_in_tables_;
    }
    return true;
  }

  bool in_svg() const { return svg_depth_ > 0; }

  std::string_view s_;
  TreeBuilder* tree_;
  size_t i_ = 0;
  PageScan scan_;
  size_t svg_depth_ = 0;     // open <svg> elements
  bool in_svg_text_ = false;  // inside an image's <title> or <desc>
  bool in_select_ = false;
  // Tables opened and not yet closed; never fewer than the tree has open (a
  // <table> inside a table closes it, which is not counted).
  size_t open_tables_ = 0;
  size_t blocks_in_tables_ = 0;  // blocks read while a table was open
};

}  // namespace
}  // namespace scan

std::optional<PageScan> scan_page(std::string_view html) {
  scan::Scanner<false> scanner(html, nullptr);
  if (!scanner.run()) return std::nullopt;
  return scanner.blocks();
}

std::optional<html::Document> scan_document(std::string_view html) {
  scan::TreeBuilder tree(html);
  scan::Scanner<true> scanner(html, &tree);
  if (!scanner.run()) return std::nullopt;
  std::optional<html::ScannedTree> built = tree.finish();
  if (!built) return std::nullopt;
  return html::Document::from_scan(std::move(*built));
}

}  // namespace vyr::extract
