// The scan's tree builder: the document tree (html_tree.h) made from the
// tokens of the page scan (page_scan.cc), token by token. Internal to the
// scan: html_tree_builder.cc holds the tree and its stack of open elements,
// html_tree_modes.cc what each tag does in each insertion mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "extract/html_tokens.h"
#include "extract/html_tree.h"

namespace vyr::extract::scan {

// Builds the document tree from the scanner's tokens where the tree builder
// would only nest elements as the tags say, closing the ones the HTML
// standard closes implicitly (a <p> before a block, an <li> before the next,
// a cell before the next, elements left open inside one being closed). It
// declines wherever the builder would move or re-open something: formatting
// elements closed out of order, content a table moves before it, the tags
// marked DECLINED, attributes the extractors read on an image's elements.
class TreeBuilder {
 public:
  using Mode = html::ScannedTree::TextMode;

  explicit TreeBuilder(std::string_view page);
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;
  ~TreeBuilder();

  // Where the scanner writes the kept attributes of the tag it reads.
  std::vector<html::ScannedTree::Attr>& attrs() { return tree_.attrs; }

  // The declaration between "<!" and ">" of a doctype. Only a plain
  // <!DOCTYPE html> as the first token sets no-quirks mode.
  void doctype(std::string_view decl);

  bool text(size_t from, size_t to, Mode text_mode);

  // A start tag whose kept attributes are attrs()[attrs_from...]. For a
  // raw-text or RCDATA element the scanner then hands its text to text() and
  // its end to end_text().
  bool start(const Tag& tag, size_t attrs_from);

  // The end of a raw-text or RCDATA element's text: its end tag.
  void end_text();

  bool end(const Tag& tag);

  std::optional<html::ScannedTree> finish();

 private:
  // The modes before InBody are those before the body.
  enum ModeId { Initial, BeforeHtml, BeforeHead, InHead, InHeadNoscript, AfterHead, InBody, InTable, InTableBody,
                InRow, InCell, InCaption, InColumnGroup, InSelect, Text };
  enum class Scope { Default, ListItem, Button, Table, Select };
  static constexpr uint32_t MARKER = html::ScannedTree::NONE;
  static constexpr uint32_t NONE = html::ScannedTree::NONE;

  // A tag's name: its id, and for any other name the name as written (all
  // ASCII, compared without case).
  struct Name {
    TagId id = OTHER;
    std::string_view raw;
  };
  struct Open {
    uint32_t item;
    Name name;
  };
  struct Listed {
    uint32_t item;  // MARKER for a marker
    TagId id;
  };

  static bool same(const Name& a, const Name& b);
  static bool equals_nocase_both(std::string_view a, std::string_view b);
  static bool name_of(const Tag& tag, Name& name);
  uint32_t add_item(const html::ScannedTree::Item& item);

  uint32_t parent_for_insert() const { return stack_.empty() ? 0 : stack_.back().item; }

  uint32_t insert(const Tag& tag);
  uint32_t insert_implied(std::string_view name);
  void add_text(std::string_view t, Mode text_mode);

  void push(uint32_t item, const Name& name) { stack_.push_back({item, name}); }
  void push(uint32_t item, TagId id) { stack_.push_back({item, {id, TAGS[id].name}}); }
  void pop() { stack_.pop_back(); }

  bool current_is(TagId id) const { return !stack_.empty() && stack_.back().name.id == id; }
  bool current_is(const Name& name) const { return !stack_.empty() && same(stack_.back().name, name); }

  bool listed(uint32_t item) const;
  void unlist(uint32_t item);
  void clear_formatting_to_marker();
  bool pop_until(TagId id, bool clearing);
  static bool bounds(TagId t, Scope scope);
  bool in_scope(TagId id, Scope scope) const;
  bool heading_in_scope() const;
  void generate_implied_end_tags(TagId except = OTHER);
  bool close_p();
  bool close_p_if_open();
  void clear_to_table_context();
  void clear_to_table_body();
  void clear_to_row();
  bool close_cell();
  void close_caption();
  bool merge_attributes(size_t k);
  bool reset_mode();
  void open_html();
  void open_head();
  void open_body();
  bool implied_before_body();
  bool open_text(const Tag& tag, const Name& name);

  bool depth_ok() const { return stack_.size() + 8 < html::MAX_TREE_DEPTH; }

  bool marked() const;
  bool start_tag(const Tag& tag);
  bool start_in_body(const Tag& tag, const Name& name);
  bool end_in_body(const Name& name);
  bool adoption_agency(const Name& name);
  bool any_other_end_tag(const Name& name);

  html::ScannedTree tree_;
  std::vector<Open> stack_;
  std::vector<Listed> formatting_;  // the list of active formatting elements
  size_t attrs_from_ = 0;             // the current tag's kept attributes in tree_.attrs
  size_t attrs_end_ = 0;              // ... of which an inserted element took those before this
  ModeId mode_ = Initial;
  ModeId text_return_ = InBody;
  uint32_t head_ = NONE;
  uint32_t form_ = NONE;
  size_t svg_depth_ = 0;
  bool no_quirks_ = false;
  bool skip_newline_ = false;
  bool after_text_pop_head_ = false;
};

}  // namespace vyr::extract::scan
