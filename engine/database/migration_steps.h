// The schema steps, one routine per starting version. Internal to the database module: the driver
// (Database::apply_schema_migrations_on_conn) runs them inside its savepoint and writes the version.
#pragma once

#include <filesystem>

#include "engine/core/error.h"
#include "engine/database/sqlite.h"

namespace vevodaz::database::migration {

// Each step raises the layout by one version and works directly on the connection it is given, so
// a file at version 13 runs the step from 13 first and then each later one up to 27. Order
// matters, because a step expects the tables as the step before it left them. A failure comes back
// as the Result, and nodiscard makes the compiler warn when a caller drops it. A new version needs
// a step here that starts where the last one ends.
[[nodiscard]] Result<void> migrate_v0_to_v1(Connection& conn);
[[nodiscard]] Result<void> migrate_v1_to_v2(Connection& conn);
[[nodiscard]] Result<void> migrate_v2_to_v3(Connection& conn);
[[nodiscard]] Result<void> migrate_v3_to_v4(Connection& conn);
[[nodiscard]] Result<void> migrate_v4_to_v5(Connection& conn);
[[nodiscard]] Result<void> migrate_v5_to_v6(Connection& conn);
[[nodiscard]] Result<void> migrate_v6_to_v7(Connection& conn);
[[nodiscard]] Result<void> migrate_v7_to_v8(Connection& conn);
[[nodiscard]] Result<void> migrate_v8_to_v9(Connection& conn);
[[nodiscard]] Result<void> migrate_v9_to_v10(Connection& conn);
[[nodiscard]] Result<void> migrate_v10_to_v11(Connection& conn);
[[nodiscard]] Result<void> migrate_v11_to_v12(Connection& conn);
[[nodiscard]] Result<void> migrate_v12_to_v13(Connection& conn);
[[nodiscard]] Result<void> migrate_v13_to_v14(Connection& conn);
[[nodiscard]] Result<void> migrate_v14_to_v15(Connection& conn);
// Here the connection alone is not enough: the caller also passes in the Codex directory, so the
// result can depend on the configuration as well as on the file.
[[nodiscard]] Result<void> migrate_v15_to_v16(Connection& conn, const std::filesystem::path& codex_config_dir);
[[nodiscard]] Result<void> migrate_v16_to_v17(Connection& conn);
[[nodiscard]] Result<void> migrate_v17_to_v18(Connection& conn);
[[nodiscard]] Result<void> migrate_v18_to_v19(Connection& conn);
[[nodiscard]] Result<void> migrate_v19_to_v20(Connection& conn);
[[nodiscard]] Result<void> migrate_v20_to_v21(Connection& conn);
[[nodiscard]] Result<void> migrate_v21_to_v22(Connection& conn);
[[nodiscard]] Result<void> migrate_v22_to_v23(Connection& conn);
[[nodiscard]] Result<void> migrate_v23_to_v24(Connection& conn);
[[nodiscard]] Result<void> migrate_v24_to_v25(Connection& conn);
[[nodiscard]] Result<void> migrate_v25_to_v26(Connection& conn);
[[nodiscard]] Result<void> migrate_v26_to_v27(Connection& conn);

}  // namespace vevodaz::database::migration
