// Statement entry points of the engine.
#include "core/core_db.h"
#include "sql/statements/compiled_mutation.h"

namespace morvane {

uint64_t CoreDB::execute(std::string_view sql) { return execute_params(sql, {}); }

uint64_t CoreDB::execute_params(std::string_view sql, const std::vector<json::Value>& params) {
  return execute_mutation(sql::parse_mutation_inner(sql, params));
}

}  // namespace morvane
