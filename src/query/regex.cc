/*
 * Builds the matcher for an =~ pattern with RE2, in UTF-8 and case-sensitive, returning an Error
 * that carries RE2's own reason when the pattern does not compile.
 */
#include "query/regex.h"

#include <re2/re2.h>

namespace vyr::query {

Result<std::shared_ptr<const re2::RE2>> compile_regex(const std::string& pattern) {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  options.set_case_sensitive(true);
  options.set_log_errors(false);  // the error travels in the message instead
  auto matcher = std::make_shared<const re2::RE2>(pattern, options);
  if (!matcher->ok()) return Error("invalid regex in =~ : " + matcher->error());
  return std::shared_ptr<const re2::RE2>(std::move(matcher));
}

}  // namespace vyr::query
