// The JSON reading and writing code of the records in local_migrations.h, compiled here once.
#include "engine/formats/json/record_impl.h"
#include "engine/settings/local_migrations.h"

namespace vevodaz::formats::json {

template struct Codec<settings::CodexProviderTemplateMigration>;
template struct Codec<settings::CodexOfficialHistoryUnifyMigration>;
template struct Codec<settings::CodexLegacyOfficialHistoryBucketMigration>;
template struct Codec<settings::CodexThirdPartyHistoryProviderBucketMigration>;
template struct Codec<settings::LocalMigrations>;

}  // namespace vevodaz::formats::json
