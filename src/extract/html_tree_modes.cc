/*
 * Applies the insertion-mode rules to each start and end tag. end() and start_tag() switch on
 * mode_ inside a loop: a step that only implies something (opening html, head or body, closing a
 * head, cell, caption or row) changes mode_ and reads the same tag again. Body rules go to
 * start_in_body() and end_in_body(). A formatting end tag goes to adoption_agency(), and other end
 * tags go to any_other_end_tag(). A false return declines the page, while true means the tag was
 * handled or ignored. All of these share stack_, formatting_, mode_ and attrs_end_ with
 * html_tree_builder.cc, and an open svg makes tags nest as written.
 */
#include "extract/html_tree_builder.h"

namespace vyr::extract::scan {

bool TreeBuilder::end(const Tag& tag) {
  Name name;
  // A name with NUL or non-ASCII bytes is declined before any mode sees it.
  if (!name_of(tag, name)) return false;
  // Inside svg an end tag must close exactly the current node, or it declines. svg_depth_ counts
  // nested svg elements and reaches 0 when the outermost one closes.
  if (svg_depth_ > 0) {
    if (!current_is(name)) return false;
    if (name.id == K("svg")) --svg_depth_;
    pop();
    return true;
  }
  const TagId t = name.id;
  for (;;) {
    switch (mode_) {
      case Initial:
      case BeforeHtml:
      case BeforeHead:
        // Before the head, only these four end tags imply anything. For example, </p> in Initial
        // returns true and leaves the tree as it was.
        if (t != K("head") && t != K("body") && t != K("html") && t != K("br")) return true;  // ignored
        // Initial and BeforeHtml open html first. The next pass, now in BeforeHead, opens the
        // head.
        if (mode_ == BeforeHead) {
          open_head();
        } else {
          open_html();
        }
        continue;
      case InHead:
        if (t == K("head")) {
          pop();
          mode_ = AfterHead;
          return true;
        }
        // Other end tags in the head are ignored, except </template>, which declines.
        if (t != K("body") && t != K("html") && t != K("br")) return t != K("template");
        // </body>, </html> and </br> close the head and are read again in AfterHead.
        pop();
        mode_ = AfterHead;
        continue;
      case InHeadNoscript:
        if (t != K("noscript") && t != K("br")) return true;  // ignored
        pop();
        mode_ = InHead;
        // </br> closes the noscript and then goes on through InHead, which closes the head in
        // turn.
        if (t == K("br")) continue;
        return true;
      case AfterHead:
        if (t != K("body") && t != K("html") && t != K("br")) return t != K("template");
        // The implied body opens, and end_in_body() then reads the same tag.
        open_body();
        continue;
      case InBody:
        return end_in_body(name);
      case InCell:
        if (t == K("td") || t == K("th")) {
          // Table scope stops only at html, table and template. A cell end tag with no such cell
          // open is ignored.
          if (!in_scope(t, Scope::Table)) return true;
          return close_cell();
        }
        if (t == K("table") || t == K("tbody") || t == K("thead") || t == K("tfoot") || t == K("tr")) {
          if (!in_scope(t, Scope::Table)) return true;
          // close_cell() fails only when no td or th is on the stack. Otherwise the table-part end
          // tag is read again in InRow.
          if (!close_cell()) return false;
          continue;
        }
        if (t == K("body") || t == K("caption") || t == K("col") || t == K("colgroup") || t == K("html"))
          return true;
        return end_in_body(name);
      case InCaption:
        if (t == K("caption") || t == K("table")) {
          // For </table>, the caption closes first, and the loop reads </table> again in InTable.
          if (!in_scope(K("caption"), Scope::Table)) return true;
          close_caption();
          if (t == K("caption")) return true;
          continue;
        }
        if (t == K("body") || t == K("col") || t == K("colgroup") || t == K("html") || t == K("tbody") ||
            t == K("td") || t == K("tfoot") || t == K("th") || t == K("thead") || t == K("tr"))
          return true;
        return end_in_body(name);
      case InColumnGroup:
        if (t == K("colgroup")) {
          // When the current node is not colgroup, </colgroup> is ignored.
          if (current_is(K("colgroup"))) {
            pop();
            mode_ = InTable;
          }
          return true;
        }
        if (t == K("col")) return true;
        if (t == K("template")) return false;
        // Any other end tag closes the colgroup and is read again in InTable.
        if (!current_is(K("colgroup"))) return true;
        pop();
        mode_ = InTable;
        continue;
      case InRow:
        if (t == K("tr")) {
          if (!in_scope(K("tr"), Scope::Table)) return true;
          clear_to_row();
          pop();
          mode_ = InTableBody;
          return true;
        }
        if (t == K("table") || t == K("tbody") || t == K("thead") || t == K("tfoot")) {
          // </table> skips its own check here because the tr check below stands in for it. A
          // section end tag needs that section in table scope.
          if (t != K("table") && !in_scope(t, Scope::Table)) return true;
          if (!in_scope(K("tr"), Scope::Table)) return true;
          clear_to_row();
          pop();
          mode_ = InTableBody;
          continue;
        }
        if (t == K("body") || t == K("caption") || t == K("col") || t == K("colgroup") || t == K("html") ||
            t == K("td") || t == K("th"))
          return true;
        // The standard reads any other end tag here with the body rules and foster parenting,
        // which this builder does not follow.
        return false;
      case InTableBody:
        if (t == K("tbody") || t == K("thead") || t == K("tfoot")) {
          if (!in_scope(t, Scope::Table)) return true;
          clear_to_table_body();
          pop();
          mode_ = InTable;
          return true;
        }
        if (t == K("table")) {
          // </table> needs an open section in table scope. Otherwise it is ignored; when a section
          // is open, that section closes and </table> is read again.
          if (!in_scope(K("tbody"), Scope::Table) && !in_scope(K("thead"), Scope::Table) &&
              !in_scope(K("tfoot"), Scope::Table))
            return true;
          clear_to_table_body();
          pop();
          mode_ = InTable;
          continue;
        }
        if (t == K("body") || t == K("caption") || t == K("col") || t == K("colgroup") || t == K("html") ||
            t == K("td") || t == K("th") || t == K("tr"))
          return true;
        return false;
      case InTable:
        if (t == K("table")) {
          if (!in_scope(K("table"), Scope::Table)) return true;
          // pop_until() fails when an element popped above the table is still in the formatting
          // list.
          if (!pop_until(K("table"), false)) return false;
          // reset_mode() chooses the mode from what stays open, for example InBody for a table
          // directly in body. It declines on reaching select, template, head, frameset or html
          // first.
          return reset_mode();
        }
        if (t == K("body") || t == K("caption") || t == K("col") || t == K("colgroup") || t == K("html") ||
            t == K("tbody") || t == K("td") || t == K("tfoot") || t == K("th") || t == K("thead") || t == K("tr"))
          return true;
        return false;
      case InSelect:
        if (t == K("option")) {
          // Only an option that is the current node closes; any other </option> is ignored.
          if (current_is(K("option"))) pop();
          return true;
        }
        if (t == K("optgroup")) {
          // With a stack ending in optgroup then option, </optgroup> pops both. An option that is
          // not inside an optgroup stays open.
          if (current_is(K("option")) && stack_.size() >= 2 && stack_[stack_.size() - 2].name.id == K("optgroup")) pop();
          if (current_is(K("optgroup"))) pop();
          return true;
        }
        if (t == K("select")) {
          // Select scope lets only optgroup and option lie between the current node and the
          // select.
          if (!in_scope(K("select"), Scope::Select)) return true;
          if (!pop_until(K("select"), false)) return false;
          return reset_mode();
        }
        // Inside a table these would close the select.
        return !(t == K("caption") || t == K("table") || t == K("tbody") || t == K("tfoot") || t == K("thead") ||
                 t == K("tr") || t == K("td") || t == K("th") || t == K("template"));
      case Text:
        // A raw-text element ends through end_text(), so any end tag arriving here declines.
        return false;
    }
  }
}

bool TreeBuilder::start_tag(const Tag& tag) {
  // start() cuts tree_.attrs back to attrs_end_. Setting it to attrs_from_ here drops this tag's
  // attributes unless insert() or merge_attributes() moves it past them.
  attrs_end_ = attrs_from_;
  Name name;
  if (!name_of(tag, name)) return false;
  const TagId t = name.id;
  if (svg_depth_ > 0) {
    // marked() declines tags with item or data- attributes, whose names the parser may change
    // inside foreign content. depth_ok() keeps eight levels spare below MAX_TREE_DEPTH.
    if (marked() || !depth_ok()) return false;
    const uint32_t at = insert(tag);
    if (!tag.self_closing) {
      // A self-closing tag inside svg stays childless and is never pushed. A nested svg raises
      // svg_depth_.
      push(at, name);
      if (t == K("svg")) ++svg_depth_;
    }
    return true;
  }
  for (;;) {
    switch (mode_) {
      case Initial:
      case BeforeHtml:
        // An explicit <html> keeps its attributes. Any other tag implies html and is read again in
        // BeforeHead.
        if (t == K("html")) {
          push(insert(tag), name);
          mode_ = BeforeHead;
          return true;
        }
        open_html();
        continue;
      case BeforeHead:
        // stack_[0] is the html element, whose attributes a repeated <html> fills.
        if (t == K("html")) return merge_attributes(0);
        if (t == K("head")) {
          head_ = insert(tag);
          push(head_, name);
          mode_ = InHead;
          return true;
        }
        open_head();
        continue;
      case InHead:
        // HEAD_VOID elements are inserted but never pushed, so they never take children.
        if (has(t, HEAD_VOID)) {
          insert(tag);
          return true;
        }
        // The text of these elements arrives through text(), and end_text() restores InHead from
        // text_return_.
        if (t == K("title") || t == K("style") || t == K("script") || t == K("noframes")) return open_text(tag, name);
        if (t == K("noscript")) {
          push(insert(tag), name);
          mode_ = InHeadNoscript;
          return true;
        }
        if (t == K("head")) return true;  // ignored
        if (t == K("html")) return merge_attributes(0);
        if (t == K("template")) return false;
        // A tag that does not belong in the head closes it. AfterHead then opens the body unless
        // the tag declines.
        pop();  // the head
        mode_ = AfterHead;
        continue;
      case InHeadNoscript:
        if (t == K("meta") || t == K("link") || t == K("basefont") || t == K("bgsound")) {
          insert(tag);
          return true;
        }
        if (t == K("style") || t == K("noframes")) return open_text(tag, name);
        if (t == K("head") || t == K("noscript")) return true;  // ignored
        if (t == K("html")) return merge_attributes(0);
        pop();  // the noscript, and the head reads the tag
        mode_ = InHead;
        continue;
      case AfterHead:
        if (t == K("body")) {
          push(insert(tag), name);
          mode_ = InBody;
          return true;
        }
        if (has(t, HEAD_VOID) || t == K("title") || t == K("style") || t == K("script") || t == K("noframes")) {
          // Back into the head, which takes it.
          push(head_, K("head"));
          if (has(t, HEAD_VOID)) {
            insert(tag);
            pop();
            return true;
          }
          after_text_pop_head_ = true;
          return open_text(tag, name);
        }
        if (t == K("head") || t == K("html") || t == K("frameset") || t == K("template")) return false;
        open_body();
        continue;
      case InBody:
        return start_in_body(tag, name);
      case InCell:
        if (t == K("td") || t == K("th") || t == K("tr") || t == K("tbody") || t == K("thead") || t == K("tfoot") ||
            t == K("caption") || t == K("col") || t == K("colgroup")) {
          // A table part inside a cell closes the cell and is read again in InRow. Without td or
          // th in table scope it declines.
          if (!in_scope(K("td"), Scope::Table) && !in_scope(K("th"), Scope::Table)) return false;
          if (!close_cell()) return false;
          continue;
        }
        return start_in_body(tag, name);
      case InCaption:
        if (t == K("caption") || t == K("col") || t == K("colgroup") || t == K("tbody") || t == K("td") ||
            t == K("tfoot") || t == K("th") || t == K("thead") || t == K("tr")) {
          if (!in_scope(K("caption"), Scope::Table)) return false;
          // The caption closes, and the tag is read again in InTable.
          close_caption();
          continue;
        }
        return start_in_body(tag, name);
      case InColumnGroup:
        if (t == K("col")) {
          insert(tag);
          return true;
        }
        if (t == K("html")) return merge_attributes(0);
        // Other tags leave the column group only when colgroup is the current node, then are read
        // again in InTable.
        if (t == K("template") || !current_is(K("colgroup"))) return false;
        pop();
        mode_ = InTable;
        continue;
      case InTable:
        if (t == K("caption")) {
          clear_to_table_context();
          // The marker stops the adoption agency and the list search at the caption.
          // close_caption() clears the list back to it.
          formatting_.push_back({MARKER, OTHER});
          push(insert(tag), name);
          mode_ = InCaption;
          return true;
        }
        if (t == K("colgroup") || t == K("col")) {
          clear_to_table_context();
          if (t == K("colgroup")) {
            push(insert(tag), name);
            mode_ = InColumnGroup;
            return true;
          }
          // A bare <col> implies a colgroup, and the next pass inserts the col inside it.
          push(insert_implied("colgroup"), K("colgroup"));
          mode_ = InColumnGroup;
          continue;
        }
        if (t == K("tbody") || t == K("thead") || t == K("tfoot")) {
          clear_to_table_context();
          push(insert(tag), name);
          mode_ = InTableBody;
          return true;
        }
        if (t == K("tr") || t == K("td") || t == K("th")) {
          clear_to_table_context();
          // <table><td> yields table > tbody > tr > td: tbody is implied here, tr in InTableBody,
          // and the cell in InRow.
          push(insert_implied("tbody"), K("tbody"));
          mode_ = InTableBody;
          continue;
        }
        if (t == K("style") || t == K("script")) return open_text(tag, name);
        // Only a hidden input stays inside a table. A type holding a character reference is not
        // compared, since its decoded value is unknown here.
        if (t == K("input") && tag.has_type && !tag.type_has_reference && equals_nocase(tag.type, "hidden")) {
          insert(tag);
          return true;
        }
        // The standard moves any other tag before the table, which this builder declines.
        return false;
      case InTableBody:
        if (t == K("tr")) {
          clear_to_table_body();
          push(insert(tag), name);
          mode_ = InRow;
          return true;
        }
        if (t == K("td") || t == K("th")) {
          clear_to_table_body();
          push(insert_implied("tr"), K("tr"));
          mode_ = InRow;
          continue;
        }
        if (t == K("tbody") || t == K("thead") || t == K("tfoot") || t == K("caption") || t == K("col") ||
            t == K("colgroup")) {
          if (!in_scope(K("tbody"), Scope::Table) && !in_scope(K("thead"), Scope::Table) &&
              !in_scope(K("tfoot"), Scope::Table))
            return false;
          // The section closes, and the tag is read again in InTable, for example a second <tbody>
          // opening a sibling section.
          clear_to_table_body();
          pop();
          mode_ = InTable;
          continue;
        }
        if (t == K("style") || t == K("script")) return open_text(tag, name);
        return false;
      case InRow:
        if (t == K("td") || t == K("th")) {
          clear_to_row();
          push(insert(tag), name);
          // The cell's marker keeps formatting elements inside it apart from those outside.
          // close_cell() clears back to it.
          formatting_.push_back({MARKER, OTHER});
          mode_ = InCell;
          return true;
        }
        if (t == K("tr") || t == K("tbody") || t == K("thead") || t == K("tfoot") || t == K("caption") ||
            t == K("col") || t == K("colgroup")) {
          if (!in_scope(K("tr"), Scope::Table)) return false;
          // clear_to_row() pops back to the tr, and the tag is then read again in InTableBody.
          clear_to_row();
          pop();  // the row
          mode_ = InTableBody;
          continue;
        }
        if (t == K("style") || t == K("script")) return open_text(tag, name);
        return false;
      case InSelect:
        if (t == K("option")) {
          if (current_is(K("option"))) pop();
          push(insert(tag), name);
          return true;
        }
        if (t == K("optgroup")) {
          if (current_is(K("option"))) pop();
          if (current_is(K("optgroup"))) pop();
          push(insert(tag), name);
          return true;
        }
        if (t == K("script")) return open_text(tag, name);
        return false;
      case Text:
        return false;
    }
  }
}

bool TreeBuilder::start_in_body(const Tag& tag, const Name& name) {
  const TagId t = name.id;
  if (t == K("html")) return merge_attributes(0);
  // A second <body> merges attributes only while stack_[1] is the body. Otherwise it is ignored.
  if (t == K("body")) return stack_.size() < 2 || stack_[1].name.id != K("body") || merge_attributes(1);
  // DECLINED tags and too deep a stack decline before any element is made.
  if (has(t, DECLINED) || !depth_ok()) return false;
  if (has(t, HEAD_VOID)) {
    insert(tag);
    return true;
  }
  if (has(t, RAW_TEXT)) {
    // Only xmp among the raw-text elements closes an open p first.
    if (t == K("xmp") && !close_p_if_open()) return false;
    return open_text(tag, name);
  }
  if (has(t, CLOSES_P)) {
    if (!close_p_if_open()) return false;
    push(insert(tag), name);
    return true;
  }
  if (has(t, HEADING)) {
    if (!close_p_if_open()) return false;
    // A heading directly inside another heading closes it, so <h1><h2> makes two siblings.
    if (!stack_.empty() && has(stack_.back().name.id, HEADING)) pop();
    push(insert(tag), name);
    return true;
  }
  if (t == K("pre") || t == K("listing")) {
    if (!close_p_if_open()) return false;
    push(insert(tag), name);
    // text() drops a single line feed right after this start tag.
    skip_newline_ = true;
    return true;
  }
  if (t == K("form")) {
    // form_ names the open form, and a nested <form> is ignored.
    if (form_ != NONE) return true;  // ignored
    if (!close_p_if_open()) return false;
    form_ = insert(tag);
    push(form_, name);
    return true;
  }
  if (t == K("li") || t == K("dd") || t == K("dt")) {
    // The walk goes down from the current node. The first matching item is closed along with what
    // it implies inside. A special element other than address, div or p ends the search:
    // <li><div><li> closes the first li, but <li><ul><li> nests.
    for (size_t k = stack_.size(); k-- > 0;) {
      const TagId n = stack_[k].name.id;
      if (t == K("li") ? n == K("li") : (n == K("dd") || n == K("dt"))) {
        generate_implied_end_tags(n);
        if (!pop_until(n, false)) return false;
        break;
      }
      if (has(n, SPECIAL) && n != K("address") && n != K("div") && n != K("p")) break;
    }
    if (!close_p_if_open()) return false;
    push(insert(tag), name);
    return true;
  }
  if (t == K("button")) {
    if (in_scope(K("button"), Scope::Default)) {
      generate_implied_end_tags();
      if (!pop_until(K("button"), false)) return false;
    }
    push(insert(tag), name);
    return true;
  }
  if (has(t, FORMATTING)) {
    size_t same_kind = 0;
    // Only entries after the last marker count, so a cell or caption starts a fresh count.
    for (size_t k = formatting_.size(); k-- > 0 && formatting_[k].item != MARKER;)
      if (formatting_[k].id == t) ++same_kind;
    // A second <a> or <nobr> runs the adoption agency; a fourth of a kind
    // drops the first from the list.
    if (same_kind > 0 && (t == K("a") || same_kind >= 3)) return false;
    // A nobr already in scope would run the adoption agency.
    if (t == K("nobr") && in_scope(t, Scope::Default)) return false;
    const uint32_t at = insert(tag);
    push(at, name);
    // The list records the item so that listed() and unlist() find this exact element.
    formatting_.push_back({at, t});
    return true;
  }
  if (t == K("applet") || t == K("marquee") || t == K("object")) {
    push(insert(tag), name);
    // The marker isolates formatting elements inside applet, marquee or object, and their end tag
    // clears back to it.
    formatting_.push_back({MARKER, OTHER});
    return true;
  }
  if (t == K("table")) {
    // An open p in button scope closes before a table only in no-quirks mode.
    if (in_scope(K("p"), Scope::Button)) {
      if (!no_quirks_) return false;  // quirks mode leaves the <p> open
      if (!close_p()) return false;
    }
    push(insert(tag), name);
    mode_ = InTable;
    return true;
  }
  if (t == K("hr")) {
    if (!close_p_if_open()) return false;
    insert(tag);
    return true;
  }
  if (has(t, VOID)) {
    insert(tag);
    return true;
  }
  if (t == K("select")) {
    push(insert(tag), name);
    mode_ = InSelect;
    return true;
  }
  if (t == K("option") || t == K("optgroup")) {
    // An option open as the current node closes before a new option or optgroup.
    if (current_is(K("option"))) pop();
    push(insert(tag), name);
    return true;
  }
  if (t == K("svg")) {
    if (marked()) return false;
    const uint32_t at = insert(tag);
    if (!tag.self_closing) {
      push(at, name);
      // This svg starts the count, and end() lowers it back to 0 at its </svg>.
      svg_depth_ = 1;
    }
    return true;
  }
  // Table parts outside a table are ignored by the builder.
  if (t == K("tbody") || t == K("td") || t == K("tfoot") || t == K("th") || t == K("thead") || t == K("tr"))
    return false;
  // Any other tag is pushed as an ordinary element.
  push(insert(tag), name);
  return true;
}

bool TreeBuilder::end_in_body(const Name& name) {
  const TagId t = name.id;
  // The body stays open; what follows goes on where it was.
  if (t == K("body") || t == K("html")) return true;
  if (t == K("template")) return false;
  if (t == K("br")) {
    // insert_implied() gives the br an empty attribute range at attrs_end_, as an implied element.
    insert_implied("br");  // as a <br> without attributes
    return true;
  }
  if (has(t, CLOSES_BLOCK)) {
    if (!in_scope(t, Scope::Default)) return true;
    generate_implied_end_tags();
    // The block's end tag pops everything it encloses. pop_until() declines if one of those
    // elements is still listed.
    return pop_until(t, false);
  }
  if (t == K("form")) {
    const uint32_t node = form_;
    // form_ is cleared before any check, so a later <form> may open even when this end tag is
    // ignored.
    form_ = NONE;
    if (node == NONE) return true;
    bool scoped = false;
    // The form is found by its item, searching down only to the first element that bounds default
    // scope.
    for (size_t k = stack_.size(); k-- > 0;) {
      if (stack_[k].item == node) {
        scoped = true;
        break;
      }
      if (bounds(stack_[k].name.id, Scope::Default)) break;
    }
    if (!scoped) return true;
    generate_implied_end_tags();
    if (stack_.back().item != node) return false;  // taken from the middle of the stack
    pop();
    return true;
  }
  if (t == K("p")) {
    if (!in_scope(K("p"), Scope::Button)) {
      insert_implied("p");  // an empty one
      return true;
    }
    return close_p();
  }
  if (t == K("li")) {
    if (!in_scope(K("li"), Scope::ListItem)) return true;
    generate_implied_end_tags(K("li"));
    // List-item scope also stops at ol and ul, so an li outside the current list is left open.
    return pop_until(K("li"), false);
  }
  if (t == K("dd") || t == K("dt")) {
    if (!in_scope(t, Scope::Default)) return true;
    generate_implied_end_tags(t);
    return pop_until(t, false);
  }
  if (has(t, HEADING)) {
    if (!heading_in_scope()) return true;
    generate_implied_end_tags();
    // Any heading level closes any other, so <h1>...</h2> closes the h1.
    while (!stack_.empty()) {
      const Open top = stack_.back();
      stack_.pop_back();
      if (has(top.name.id, HEADING)) return true;
      if (listed(top.item)) return false;
    }
    return false;
  }
  if (has(t, FORMATTING)) return adoption_agency(name);
  if (t == K("applet") || t == K("marquee") || t == K("object")) {
    if (!in_scope(t, Scope::Default)) return true;
    generate_implied_end_tags();
    if (!pop_until(t, true)) return false;
    clear_formatting_to_marker();
    return true;
  }
  return any_other_end_tag(name);
}

// The adoption agency where it only closes: the formatting element is open
// and in scope with nothing special or listed inside it.
bool TreeBuilder::adoption_agency(const Name& name) {
  // A current node of that name that is no longer listed closes at once.
  if (current_is(name) && !listed(stack_.back().item)) {
    pop();
    return true;
  }
  uint32_t element = NONE;
  // Only entries after the last marker are searched, from the newest back.
  for (size_t k = formatting_.size(); k-- > 0 && formatting_[k].item != MARKER;) {
    if (formatting_[k].id == name.id) {
      element = formatting_[k].item;
      break;
    }
  }
  // No listed element of this name: the end tag is handled like any other end tag.
  if (element == NONE) return any_other_end_tag(name);
  size_t at = stack_.size();
  for (size_t k = stack_.size(); k-- > 0;) {
    if (stack_[k].item == element) {
      at = k;
      break;
    }
    // A scope boundary reached before the element means it is not in scope, and the tag is
    // ignored.
    if (bounds(stack_[k].name.id, Scope::Default)) return true;  // not in scope: ignored
  }
  // A listed element that is absent from the stack declines.
  if (at == stack_.size()) return false;
  // A special or listed element above the formatting element would make the agency move nodes, so
  // the page is declined.
  for (size_t k = at + 1; k < stack_.size(); ++k)
    if (has(stack_[k].name.id, SPECIAL) || listed(stack_[k].item)) return false;
  // Resizing to at pops the formatting element and everything above it.
  stack_.resize(at);
  unlist(element);
  return true;
}

bool TreeBuilder::any_other_end_tag(const Name& name) {
  for (size_t k = stack_.size(); k-- > 0;) {
    // same() compares unknown names without regard to case, so </Foo> closes <foo>.
    if (same(stack_[k].name, name)) {
      // A listed element above the match would be re-opened by the parser, so the page is
      // declined.
      for (size_t j = k + 1; j < stack_.size(); ++j)
        if (listed(stack_[j].item)) return false;
      stack_.resize(k);
      return true;
    }
    // A special element reached first makes the end tag ignored; an end tag matching nothing is
    // ignored as well.
    if (has(stack_[k].name.id, SPECIAL)) return true;  // ignored
  }
  return true;
}

}  // namespace vyr::extract::scan
