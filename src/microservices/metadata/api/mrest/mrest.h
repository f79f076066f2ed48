// mrest: the metadata service's HTTP API. Binds the twelve API handlers to
// the process's CAL, builds the thirteen POST routes with the adapter chain of
// each, and runs the API server (":8080", 30 s read and 60 s write time-out).
// Owns the API server object so that the stop sequence can shut it down.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "microservices/common/api/rest/rest.h"
#include "microservices/common/calmsg/calmsg.h"
#include "microservices/common/db/tazusql/tazusql.h"
#include "microservices/metadata/mcal/mcal.h"
#include "shared/tazuerr/tazuerr.h"

namespace mrest {

// ---------------------------------------------------------------- handlers
// Every handler holds only the CAL it is bound to (not owned: the CAL lives
// until the server has stopped) and keeps no per-request state, so any number
// of request threads may run one at once. ServeHTTP writes the success reply
// itself and returns a failure for ErrorHandler to turn into the error reply.

#define MREST_HANDLER(Name)                                                                   \
  class Name final : public rest::RestHandler {                                               \
   public:                                                                                    \
    explicit Name(mcal::CAL* cal) : CALSession(cal) {}                                        \
    [[nodiscard]] tazuerr::Err ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override; \
    mcal::CAL* CALSession;                                                                    \
  }

// Object routes.
MREST_HANDLER(GetMetaDataObjectHandler);        // get_metadata
MREST_HANDLER(PutMetaDataObjectHandler);        // put_metadata
MREST_HANDLER(UploadObjectFinishHandler);       // upload_chunk/commit
MREST_HANDLER(UploadObjectFinishForDBHandler);  // upload_chunk/commit_db
MREST_HANDLER(UploadObjectFinishForESHandler);  // upload_chunk/commit_es
MREST_HANDLER(GetFileChunkInfoHandler);         // get_chunkinfo
MREST_HANDLER(DeleteObjectHandler);             // objects/delete and metadata/delete
// Administrative routes.
MREST_HANDLER(ForceDeleteObjectsHandler);  // forcedelete
MREST_HANDLER(MetadataHealthHandler);      // isalive: 200, touches nothing
MREST_HANDLER(UpdateMetadataMOXHandler);   // updatemetadatamox: store call on the request thread
MREST_HANDLER(GetFilePathHandler);         // getfilepath: store call on the request thread

#undef MREST_HANDLER

// initdb: Fini then Init of the store handle, holding the store exclusively
// throughout, so that no task or direct store call runs on the statements
// being replaced. Two of them run one after the other.
class InitializeDBConnectionHandler final : public rest::RestHandler {
 public:
  explicit InitializeDBConnectionHandler(mcal::CAL* cal) : CALSession(cal) {}
  [[nodiscard]] tazuerr::Err ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;
  mcal::CAL* CALSession;
  // Where Init reads the database settings; unset: the configuration store.
  // Set before serving (tests point it at their own database).
  std::optional<tazusql::SettingsSource> Settings;
};

// Request bodies of this package.
struct commitarg {
  uint64_t J = 0;                          // "jobid"
  std::string FileId;                      // "fileid"
  std::vector<calmsg::FileChunkInfo> Ch;   // "entries"
};
struct metadataarg {
  uint64_t RunId = 0;         // "runid"
  uint32_t TierId = 0;        // "tierid"
  calmsg::MetadataInfo Md;    // "entry"
};
void ReadJSON(const calmsg::Json& j, commitarg& v, tazuerr::Err& failure);
void ReadJSON(const calmsg::Json& j, metadataarg& v, tazuerr::Err& failure);
// The file journal keeps a chunk's offset in 32 bits: a commit that stores its
// list refuses a wider offset as the reader refuses a number wider than its
// field (the same failure text), before the store is asked. Null when all fit.
[[nodiscard]] tazuerr::Err CheckStoredOffsets(const commitarg& v);

// ---------------------------------------------------------------- API object

// The API: the CAL and one handler per handler field, all bound to it.
struct HTTPRest {
  mcal::CAL* CALSession = nullptr;
  std::shared_ptr<rest::RestHandler> GetMetaDataObject;
  std::shared_ptr<rest::RestHandler> PutMetaDataObject;
  std::shared_ptr<rest::RestHandler> UploadObjectFinish;
  std::shared_ptr<rest::RestHandler> UploadObjectFinishForDB;
  std::shared_ptr<rest::RestHandler> UploadObjectFinishForES;
  std::shared_ptr<rest::RestHandler> GetFileChunkInfo;
  std::shared_ptr<rest::RestHandler> DeleteObject;
  std::shared_ptr<rest::RestHandler> ForceDeleteObjects;
  std::shared_ptr<rest::RestHandler> IsMetadataAlive;
  std::shared_ptr<rest::RestHandler> InitializeDBConnection;
  std::shared_ptr<rest::RestHandler> UpdateMetadataMOX;
  std::shared_ptr<rest::RestHandler> GetFilePath;

  // Where and how Do serves; the defaults are the service's.
  struct ServeOptions {
    std::string address = ":8080";
    // Called on the serving thread once the port is bound (tests read the
    // port of ":0" here).
    std::function<void(int port)> listening;
  };

  // Builds the route table from the default HTTPRest and serves on the
  // calling thread until Shutdown; returns the server's failure
  // (rest::kErrServerClosed after Shutdown, the bind failure at once).
  [[nodiscard]] tazuerr::Err Do() { return Do(ServeOptions{}); }
  [[nodiscard]] tazuerr::Err Do(const ServeOptions& opts);
};

// A new HTTPRest bound to cal (not owned). The first one made in the process
// becomes the default, from which the route table is built.
std::shared_ptr<HTTPRest> NewHTTPRest(mcal::CAL* cal);

// Graceful shutdown of the API server: stops accepting, closes idle
// connections, waits for the requests in flight. Any thread but a request
// thread. A Do that starts after it returns at once with
// rest::kErrServerClosed, so a stop during start-up needs no further care.
[[nodiscard]] tazuerr::Err Shutdown();

// The route table as Do builds it (for tests; needs a default HTTPRest).
[[nodiscard]] rest::Routes RoutesForTesting();
// Forgets the default HTTPRest and the shutdown mark. Not while serving.
void ResetForTesting();

}  // namespace mrest
