// The functions of the general dialect (toLower, size, coalesce, ...): one
// table of names and argument counts for the plan, one evaluation.
#pragma once

#include <cstdint>
#include <string_view>

#include "query/eval.h"

namespace vyr::query::rows {

struct FnInfo {
  std::string_view name;
  Fn fn;
  uint8_t min_args, max_args;
};

// The function of that lower-cased name, or null.
const FnInfo* find_function(std::string_view name);

// Evaluates a call of e.fn over e.args (null in, null out, except
// coalesce and range).
Value call(Ctx& c, const CExpr& e, const Row& row);

}  // namespace vyr::query::rows
