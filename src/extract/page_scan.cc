#include "extract/page_scan.h"

#include <array>
#include <cstring>

#include "core/utf8.h"

namespace vyr::extract {

namespace {

constexpr size_t NPOS = std::string_view::npos;

// The tokenizer's whitespace, with CR: the input stream turns every CR into
// a LF before the tokenizer sees it.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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

bool equals_nocase(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (size_t k = 0; k < text.size(); ++k)
    if (lower(text[k]) != lower_word[k]) return false;
  return true;
}

// One start or end tag as the tokenizer reads it. Only what the scan acts
// on is kept: the name (when short enough to be one it knows), the
// self-closing flag and the first type attribute.
struct Tag {
  static constexpr size_t NAME_CAP = 16;
  char name_buf[NAME_CAP];
  size_t name_len = 0;  // NAME_CAP + 1 for longer names, which the scan never acts on
  bool self_closing = false;
  bool has_type = false;
  std::string_view type;  // raw value of the first type attribute
  bool type_has_reference = false;

  std::string_view name() const { return name_len > NAME_CAP ? std::string_view() : std::string_view(name_buf, name_len); }
  bool is(std::string_view lower_name) const { return name() == lower_name; }
};

// Reads a tag from the first character of its name to just past its ">".
// False when the page ends inside the tag, which the tokenizer drops.
bool read_tag(std::string_view s, size_t& i, Tag& tag) {
  const size_t n = s.size();
  const size_t name_start = i;
  i = skip_until(s, i, SPACE | SLASH | GT);
  if (i >= n) return false;
  tag.name_len = i - name_start;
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
    const bool is_type = !tag.has_type && equals_nocase(s.substr(attr_start, i - attr_start), "type");
    if (is_type) tag.has_type = true;
    // After the name.
    while (i < n && is_space(s[i])) ++i;
    if (i >= n) return false;
    if (s[i] != '=') continue;  // "/", ">" or the next attribute's name
    ++i;
    while (i < n && is_space(s[i])) ++i;
    if (i >= n) return false;
    c = s[i];
    std::string_view value;
    if (c == '"' || c == '\'') {
      const size_t close = s.find(c, i + 1);
      if (close == NPOS) return false;
      value = s.substr(i + 1, close - i - 1);
      i = close + 1;
      // After a quoted value: a space, "/" or ">" as usual; anything else
      // starts the next attribute's name, which the loop does.
    } else if (c == '>') {
      ++i;
      return true;
    } else {
      const size_t start = i;
      i = skip_until(s, i, SPACE | GT);
      if (i >= n) return false;
      value = s.substr(start, i - start);
    }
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

// A block's text as the tree's text node holds it: the tree parses input
// made valid UTF-8 with NUL as U+FFFD, and its input stream turns CRLF and
// lone CR into LF. The block's edges are ASCII, so repairing the block alone
// gives the same bytes as repairing the page.
std::string tree_text(std::string_view raw) {
  std::string text = is_valid_utf8(raw) ? std::string(raw) : to_valid_utf8(raw);
  if (text.find('\0') == std::string::npos && text.find('\r') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else if (c == '\r') {
      out.push_back('\n');
      if (k + 1 < text.size() && text[k + 1] == '\n') ++k;
    } else {
      out.push_back(c);
    }
  }
  return out;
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

class Scanner {
 public:
  explicit Scanner(std::string_view html) : s_(html) {}

  std::optional<PageScan> run() {
    const size_t n = s_.size();
    for (;;) {
      const void* lt = i_ < n ? std::memchr(s_.data() + i_, '<', n - i_) : nullptr;
      if (lt == nullptr) break;
      i_ = static_cast<size_t>(static_cast<const char*>(lt) - s_.data()) + 1;
      if (i_ >= n) break;
      const char c = s_[i_];
      bool handled = true;
      if (c == '!') {
        handled = markup_declaration();
      } else if (c == '/') {
        handled = end_tag();
      } else if (c == '?') {
        handled = bogus_comment(i_);
      } else if (is_alpha(c)) {
        handled = start_tag();
      }  // else a "<" in text
      if (!handled) return std::nullopt;
    }
    // Inside a table, the tree moves some content before the table: two
    // blocks read there may end up in the other order.
    if (blocks_in_tables_ > 1) return std::nullopt;
    return std::move(scan_);
  }

 private:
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
    if (rest.size() >= 7 && equals_nocase(rest.substr(0, 7), "doctype")) return bogus_comment(i_);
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
    const size_t n = s_.size();
    if (i_ + 1 >= n) return true;  // "</" ends the page as text
    const char c = s_[i_ + 1];
    if (c == '>') {
      i_ += 2;
      return true;
    }
    if (!is_alpha(c)) return bogus_comment(i_ + 1);
    ++i_;
    Tag tag;
    if (!read_tag(s_, i_, tag)) return false;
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
    if (!read_tag(s_, i_, tag)) return false;
    const std::string_view name = tag.name();
    if (in_svg()) {
      // Inside <title> and <desc> of an image, tags are HTML again.
      if (in_svg_text_) return false;
      if (name == "svg") {
        if (!tag.self_closing) ++svg_depth_;
        return true;
      }
      if (name == "title" || name == "desc") {
        in_svg_text_ = !tag.self_closing;
        return true;
      }
      return is_plain_svg_element(name);
    }
    if (in_select_) {
      // A select ignores most tags, raw-text ones included, so the tokenizer
      // reads on as data where it would not elsewhere.
      if (name == "script") return script(tag);
      return name == "option" || name == "optgroup" || name == "hr";
    }
    if (name == "script") return script(tag);
    if (name == "style" || name == "xmp" || name == "iframe" || name == "noembed" || name == "noframes" ||
        name == "textarea" || name == "title")
      return skip_raw_text(name);
    if (name == "template" || name == "plaintext" || name == "frameset" || name == "math") return false;
    if (name == "svg") {
      if (!tag.self_closing) svg_depth_ = 1;
      return true;
    }
    if (name == "select") in_select_ = true;
    if (name == "table") ++open_tables_;
    return true;
  }

  // Just past a raw-text or RCDATA start tag: on past its end tag.
  bool skip_raw_text(std::string_view name) {
    const size_t end = raw_text_end(s_, i_, name);
    if (end == NPOS) return false;
    i_ = end + 2;
    Tag tag;
    return read_tag(s_, i_, tag);
  }

  bool script(const Tag& tag) {
    if (tag.type_has_reference) return false;
    const size_t start = i_;
    const size_t end = raw_text_end(s_, i_, "script");
    if (end == NPOS) return false;
    const std::string_view text = s_.substr(start, end - start);
    if (may_nest_scripts(text)) return false;
    i_ = end + 2;
    Tag end_tag;
    if (!read_tag(s_, i_, end_tag)) return false;
    if (tag.has_type && equals_nocase(tag.type, "application/ld+json")) {
      scan_.jsonld_blocks.push_back(tree_text(text));
      if (open_tables_ > 0) ++blocks_in_tables_;
    }
    return true;
  }

  bool in_svg() const { return svg_depth_ > 0; }

  std::string_view s_;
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

std::optional<PageScan> scan_page(std::string_view html) { return Scanner(html).run(); }

}  // namespace vyr::extract
