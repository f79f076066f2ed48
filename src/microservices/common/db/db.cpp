/*
 * Forwards to tazusql, so both namespaces share one store handle.
 */
#include "microservices/common/db/db.h"

namespace db {

tazusql::SqlDB* Instance() { return tazusql::Instance(); }

}  // namespace db
