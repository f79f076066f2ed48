// The API object and the route table with each route's adapter chain.
#include <algorithm>
#include <iterator>
#include <utility>

#include "microservices/metadata/api/mrest/internal/state.h"
#include "shared/clog/clog.h"

namespace mrest {

namespace internal {

// Builds the set of request handlers and the table that maps each POST path to one of them.
// NewHTTPRest fills an HTTPRest and stores the first one as the process default; routesInit later
// reads that default and wraps its handlers in adapter chains. NewHTTPRest therefore has to run
// before HTTPRest::Do, which builds its router from this table. Do also uses the two path
// predicates to choose the line a request waits in. The default, the running server and the stop
// flag share one State and are accessed under its mutex.
State& St() {
  static State* s = new State();  // never destroyed: request threads may outlive main's locals
  return *s;
}

// Returns a counted reference taken under the lock, so the caller's object survives a later reset
// of the default. It is null until the first NewHTTPRest.
std::shared_ptr<HTTPRest> Default() {
  std::lock_guard lk(St().mu);
  return St().def;
}

namespace {

enum class Chain {
  kFull,       // WithContext, Logger, ContextErrorAdapter, ValidateAuthToken
  kNoToken,    // WithContext, Logger, ContextErrorAdapter
  kQuiet,      // WithContext, ContextErrorAdapter, ValidateAuthToken
};

// With kFull the list ends in WithContext, so a request meets WithContext first and
// ValidateAuthToken last, just before the handler. A new Chain value needs its own case: without
// one the list stays empty and the handler would run with no token check.
rest::Route MakeRoute(std::string name, std::string path, const std::shared_ptr<rest::RestHandler>& h, Chain c) {
  // Adapt takes the innermost adapter first.
  std::vector<rest::Adapter> adapters;
  switch (c) {
    case Chain::kFull:
      adapters = {rest::ValidateAuthToken(), rest::ContextErrorAdapter(), rest::Logger(), rest::WithContext()};
      break;
    case Chain::kNoToken: adapters = {rest::ContextErrorAdapter(), rest::Logger(), rest::WithContext()}; break;
    case Chain::kQuiet: adapters = {rest::ValidateAuthToken(), rest::ContextErrorAdapter(), rest::WithContext()}; break;
  }
  return rest::Route{std::move(name), "POST", std::move(path), rest::Adapt(rest::ErrorHandler(h), adapters)};
}

}  // namespace

// Without a default object the table is empty rather than an error. A route added here that runs
// store tasks also needs its path in RunsStoreTasks, or its requests take no store place.
rest::Routes routesInit() {
  std::shared_ptr<HTTPRest> d = Default();
  if (!d) return {};
  return {
      MakeRoute("GetMetaDataObject", "/api/v1/objects/get_metadata", d->GetMetaDataObject, Chain::kFull),
      MakeRoute("PutMetaDataObject", "/api/v1/objects/put_metadata", d->PutMetaDataObject, Chain::kFull),
      MakeRoute("UploadObjectFinish", "/api/v1/objects/upload_chunk/commit", d->UploadObjectFinish, Chain::kFull),
      MakeRoute("UploadObjectFinishForDB", "/api/v1/objects/upload_chunk/commit_db", d->UploadObjectFinishForDB,
                Chain::kFull),
      MakeRoute("UploadObjectFinishForES", "/api/v1/objects/upload_chunk/commit_es", d->UploadObjectFinishForES,
                Chain::kFull),
      MakeRoute("GetFileChunkInfo", "/api/v1/objects/get_chunkinfo", d->GetFileChunkInfo, Chain::kFull),
      MakeRoute("ObjectDelete", "/api/v1/objects/delete", d->DeleteObject, Chain::kFull),
      MakeRoute("ObjectMoveOnModifyDelete", "/api/v1/metadata/delete", d->DeleteObject, Chain::kFull),
      MakeRoute("ObjectForceDelete", "/api/v1/metadata/forcedelete", d->ForceDeleteObjects, Chain::kFull),
      MakeRoute("IsMetadataAlive", "/api/v1/metadata/isalive", d->IsMetadataAlive, Chain::kNoToken),
      // Closing and reopening the store is not for anonymous callers: it
      // takes a token like the other administrative routes.
      MakeRoute("InitializeDBConnection", "/api/v1/metadata/initdb", d->InitializeDBConnection, Chain::kQuiet),
      MakeRoute("UpdateMetadataMOX", "/api/v1/metadata/updatemetadatamox", d->UpdateMetadataMOX, Chain::kQuiet),
      MakeRoute("GetFilePath", "/api/v1/metadata/getfilepath", d->GetFilePath, Chain::kQuiet),
  };
}

// Matches the whole path exactly, so these strings must stay identical to those in routesInit. Of
// the 13 routes 11 are listed; isalive waits in no line and initdb has its own.
bool RunsStoreTasks(std::string_view path) {
  static constexpr std::string_view kPaths[] = {
      "/api/v1/objects/get_metadata",
      "/api/v1/objects/put_metadata",
      "/api/v1/objects/upload_chunk/commit",
      "/api/v1/objects/upload_chunk/commit_db",
      "/api/v1/objects/upload_chunk/commit_es",
      "/api/v1/objects/get_chunkinfo",
      "/api/v1/objects/delete",
      "/api/v1/metadata/delete",
      "/api/v1/metadata/forcedelete",
      "/api/v1/metadata/updatemetadatamox",
      "/api/v1/metadata/getfilepath",
  };
  return std::find(std::begin(kPaths), std::end(kPaths), path) != std::end(kPaths);
}

// If this text and the route's path drift apart, the request gets a null gate and
// re-initialisations no longer wait for each other.
bool Reinitialises(std::string_view path) { return path == "/api/v1/metadata/initdb"; }

}  // namespace internal

// The caller keeps ownership of cal: main holds it in a unique_ptr and passes the bare pointer,
// which must outlive the handlers built here.
std::shared_ptr<HTTPRest> NewHTTPRest(mcal::CAL* cal) {
  clog::LogFields{"MREST", "INIT", nullptr}.Debug("NewHTTPRest for Data called");
  auto h = std::make_shared<HTTPRest>();
  h->CALSession = cal;
  h->GetMetaDataObject = std::make_shared<GetMetaDataObjectHandler>(cal);
  h->PutMetaDataObject = std::make_shared<PutMetaDataObjectHandler>(cal);
  h->UploadObjectFinish = std::make_shared<UploadObjectFinishHandler>(cal);
  h->UploadObjectFinishForDB = std::make_shared<UploadObjectFinishForDBHandler>(cal);
  h->UploadObjectFinishForES = std::make_shared<UploadObjectFinishForESHandler>(cal);
  h->GetFileChunkInfo = std::make_shared<GetFileChunkInfoHandler>(cal);
  h->DeleteObject = std::make_shared<DeleteObjectHandler>(cal);
  h->ForceDeleteObjects = std::make_shared<ForceDeleteObjectsHandler>(cal);
  h->IsMetadataAlive = std::make_shared<MetadataHealthHandler>(cal);
  h->InitializeDBConnection = std::make_shared<InitializeDBConnectionHandler>(cal);
  h->UpdateMetadataMOX = std::make_shared<UpdateMetadataMOXHandler>(cal);
  h->GetFilePath = std::make_shared<GetFilePathHandler>(cal);
  std::lock_guard lk(internal::St().mu);
  // The first object wins. A second call still returns its own new object, but the routes go on
  // using the handlers of the first.
  if (!internal::St().def) internal::St().def = h;
  return h;
}

rest::Routes RoutesForTesting() { return internal::routesInit(); }

// Clearing shut matters as much as the pointers: left true, it makes the next Do return the
// server-closed error before listening. The server is only released here, not shut down.
void ResetForTesting() {
  std::lock_guard lk(internal::St().mu);
  internal::St().def.reset();
  internal::St().server.reset();
  internal::St().shut = false;
}

}  // namespace mrest
