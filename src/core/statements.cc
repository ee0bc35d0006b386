// Statement entry points of the engine.
#include "core/core_db.h"
#include "sql/statements/compiled_mutation.h"

namespace morvane {

// Passes an empty parameter list, so both entry points share one path.
int64_t CoreDB::execute(std::string_view sql) { return execute_params(sql, {}); }

int64_t CoreDB::execute_params(std::string_view sql, const std::vector<json::Value>& params) {
  // Parsing runs first, so an exception it throws reaches the caller in place of the IoError
  // below.
  const sql::CompiledMutation mutation = sql::parse_mutation_inner(sql, params);
  (void)mutation;
  throw IoError("SQL statement execution is not available yet");
}

}  // namespace morvane
