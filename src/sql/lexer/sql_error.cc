/*
 * Each factory gives the SqlError constructor a kind, the finished message and the raw parts
 * behind it, so a catcher can read the parts without taking the text apart. Slots that a kind does
 * not use are filled with an empty string or 0. Most factories compose the message themselves,
 * while the two `mistake` overloads take it ready-made. Where an argument is both quoted in the
 * message and stored, the message is built first, because the move into the constructor may leave
 * the argument empty.
 */
#include "sql/lexer/sql_error.h"

namespace morvane::sql {

SqlError SqlError::unexpected_token(std::string found, std::string_view expected) {
  std::string msg = "expected ";
  msg.append(expected).append(", got `").append(found).append("`");
  return SqlError(Kind::UnexpectedToken, std::move(msg), std::move(found), std::string(expected), 0, 0);
}

// The kind stays UnexpectedToken, so code that branches on kind() handles this like any other
// unexpected token; only the text differs.
SqlError SqlError::mistake(std::string found, std::string_view expected, std::string message) {
  return SqlError(Kind::UnexpectedToken, std::move(message), std::move(found), std::string(expected), 0, 0);
}

// All parts are copied, including both numbers, so `e` stays intact and a numeric kind keeps its
// values under the new text.
SqlError SqlError::mistake(const SqlError& e, std::string message) {
  return SqlError(e.kind_, std::move(message), e.found_, e.expected_, e.first_, e.second_);
}

SqlError SqlError::unexpected_eof(std::string_view expected) {
  std::string msg = "unexpected end of input, expected ";
  msg.append(expected);
  return SqlError(Kind::UnexpectedEof, std::move(msg), {}, std::string(expected), 0, 0);
}

SqlError SqlError::invalid_number(std::string text) {
  std::string msg = "invalid number: `" + text + "`";
  return SqlError(Kind::InvalidNumber, std::move(msg), std::move(text), {}, 0, 0);
}

SqlError SqlError::missing_field(std::string_view field) {
  std::string msg = "INSERT requires a `";
  msg.append(field).append("` field");
  return SqlError(Kind::MissingField, std::move(msg), std::string(field), {}, 0, 0);
}

// For 3 fields and 2 values, first() is 3 and second() is 2.
SqlError SqlError::field_count_mismatch(size_t fields, size_t values) {
  std::string msg = "field count (" + std::to_string(fields) + ") does not match value count (" +
                    std::to_string(values) + ")";
  return SqlError(Kind::FieldCountMismatch, std::move(msg), {}, {}, fields, values);
}

SqlError SqlError::invalid_value(std::string text) {
  std::string msg = "invalid value: " + text;
  return SqlError(Kind::InvalidValue, std::move(msg), std::move(text), {}, 0, 0);
}

SqlError SqlError::group_by_violation(std::string column) {
  std::string msg = "column \"" + column +
                    "\" must appear in the GROUP BY clause or be used in an aggregate function";
  return SqlError(Kind::GroupByViolation, std::move(msg), std::move(column), {}, 0, 0);
}

// With two parameters given, a reference to $3 stores 3 as first() and 2 as second().
SqlError SqlError::param_out_of_range(uint64_t index, size_t count) {
  std::string msg = "parameter $" + std::to_string(index) + " out of range (only " + std::to_string(count) +
                    " parameter(s) provided)";
  return SqlError(Kind::ParamOutOfRange, std::move(msg), {}, {}, index, count);
}

// Only the index is numeric here, so second() stays 0.
SqlError SqlError::param_type_mismatch(uint64_t index, std::string_view wanted) {
  std::string msg = "parameter $" + std::to_string(index) + ": expected ";
  msg.append(wanted);
  return SqlError(Kind::ParamTypeMismatch, std::move(msg), {}, std::string(wanted), index, 0);
}

SqlError SqlError::transaction_error(std::string text) {
  std::string msg = "transaction error: " + text;
  return SqlError(Kind::TransactionError, std::move(msg), std::move(text), {}, 0, 0);
}

}  // namespace morvane::sql
