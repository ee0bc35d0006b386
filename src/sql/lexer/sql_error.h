// SqlError: the one error of lexing, parsing, compiling and executing SQL.
// Each kind keeps the parts of its message; what() is the text the caller
// sees (the binding raises it as IOError).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace morvane::sql {

class SqlError : public Error {
 public:
  enum class Kind : uint8_t {
    UnexpectedToken,
    UnexpectedEof,
    InvalidNumber,
    MissingField,
    FieldCountMismatch,
    InvalidValue,
    GroupByViolation,
    ParamOutOfRange,
    ParamTypeMismatch,
    TransactionError,
  };

  // "expected {expected}, got `{found}`"
  static SqlError unexpected_token(std::string found, std::string_view expected);
  // A common mistake met where `expected` should stand: the kind and parts
  // of unexpected_token, with a message that says what is not supported at
  // which word and what to write instead.
  static SqlError mistake(std::string found, std::string_view expected, std::string message);
  // The grammar error `e` told as a common mistake: its kind and parts, with
  // `message` as its text.
  static SqlError mistake(const SqlError& e, std::string message);
  // "unexpected end of input, expected {expected}"
  static SqlError unexpected_eof(std::string_view expected);
  // "invalid number: `{text}`"
  static SqlError invalid_number(std::string text);
  // "INSERT requires a `{field}` field"
  static SqlError missing_field(std::string_view field);
  // "field count ({fields}) does not match value count ({values})"
  static SqlError field_count_mismatch(size_t fields, size_t values);
  // "invalid value: {text}"
  static SqlError invalid_value(std::string text);
  // "column \"{column}\" must appear in the GROUP BY clause or be used in an aggregate function"
  static SqlError group_by_violation(std::string column);
  // "parameter ${index} out of range (only {count} parameter(s) provided)"
  static SqlError param_out_of_range(uint64_t index, size_t count);
  // "parameter ${index}: expected {wanted}"
  static SqlError param_type_mismatch(uint64_t index, std::string_view wanted);
  // "transaction error: {text}"
  static SqlError transaction_error(std::string text);

  Kind kind() const { return kind_; }
  // The met token's text (UnexpectedToken) or the carried text (InvalidNumber,
  // MissingField, InvalidValue, GroupByViolation, TransactionError).
  const std::string& found() const { return found_; }
  // The expected text (UnexpectedToken, UnexpectedEof, ParamTypeMismatch).
  const std::string& expected() const { return expected_; }
  // Fields / index (first) and values / count (second) of the numeric kinds.
  uint64_t first() const { return first_; }
  uint64_t second() const { return second_; }

 private:
  SqlError(Kind kind, std::string message, std::string found, std::string expected, uint64_t first,
           uint64_t second)
      : Error(message), kind_(kind), found_(std::move(found)), expected_(std::move(expected)),
        first_(first), second_(second) {}

  Kind kind_;
  std::string found_;
  std::string expected_;
  uint64_t first_ = 0;
  uint64_t second_ = 0;
};

}  // namespace morvane::sql
