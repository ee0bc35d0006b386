// Node patterns "(var:collection {key: value, …})" and the field conditions
// of INSERT … MATCH, as the parser reads them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "sql/statements/cond_op.h"

namespace morvane::sql {

struct MatchNode {
  // The property map in written order; repeated keys are kept.
  std::vector<std::pair<std::string, json::Value>> props;
  std::optional<std::string> var;
  std::optional<std::string> collection;
  // The name is written as a node's slug rather than as a variable: a
  // quoted text, a $n parameter or a word holding "/".
  bool slug = false;
  bool operator==(const MatchNode&) const = default;
};

// One condition "var.field op value".
struct MatchCond {
  std::string var;
  std::string field;
  json::Value value;
  CondOp op = CondOp::Eq;
  bool operator==(const MatchCond&) const = default;
};

}  // namespace morvane::sql
