#pragma once
// The job server's client: one operation per call of its JSON protocol under
// "/api/client/v1/". Each call builds its request from the wire records,
// sends it, sorts the answer by status, decodes the answer or the error body,
// and turns the revocation answer into RevokedError. No retries, no waits, no
// logging: the callers decide what an outcome means.
//
// One client is shared by several threads. Its credentials can be replaced
// in place (after a pairing, on re-pairing) while calls are in flight; each
// call takes one consistent id/token pair when it starts and uses it for the
// client-id check, the body and the header.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/platform.h"

namespace ferrovane::api {

// The server no longer knows this client or has revoked it (403 with
// "CLIENT_REVOKED_OR_MISSING"). Carried as the typed payload of a base::Error;
// recognise it with IsRevoked, never by text.
struct RevokedError {
  std::int64_t Status = 0;
  std::string Msg;

  // Msg, or "client revoked or missing" when Msg is empty.
  std::string Error() const;
};

// A base::Error carrying e (its text is e.Error()).
base::Error MakeRevokedError(RevokedError e);
// True when the error or any cause in its chain is a RevokedError.
bool IsRevoked(const base::Error& error);
bool IsRevoked(const std::optional<base::Error>& error);

inline constexpr std::string_view kRevokedCode = "CLIENT_REVOKED_OR_MISSING";

// What Complete gives: the HTTP status (0 when no answer arrived) and the error.
struct CallResult {
  long status = 0;
  std::optional<base::Error> error;
};

// What Heartbeat gives. response only for status 200 with a body that
// decodes; error_body (possibly empty) for every other status; error for no
// answer, a 200 that does not decode, or a revocation.
struct HeartbeatResult {
  long status = 0;
  std::optional<HeartbeatResponse> response;
  std::optional<APIErrorResponse> error_body;
  std::optional<base::Error> error;
};

struct Credentials {
  std::string client_id;
  std::string client_token;
};

class Client {
 public:
  // The base URL loses every trailing "/"; the client id is trimmed of
  // surrounding white space; the token is kept as given. Requests time out
  // after 60 seconds overall; an answer body over 4 MiB ends a call with an
  // error. A base URL that is not http:// or https:// fails every call
  // before anything is sent. env is where the TLS trust settings are read,
  // once, here (the process environment when empty).
  Client(std::string_view base_url, std::string_view client_id, std::string client_token,
         base::EnvLookup env = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& BaseURL() const { return base_url_; }
  std::string ClientID() const;
  std::string ClientToken() const;
  Credentials GetCredentials() const;
  // Replaces both credentials at once (stored as given; empty blanks them).
  // Calls already running keep the pair they started with.
  void SetCredentials(std::string client_id, std::string client_token);

  // POST /api/client/v1/register/start; no client-id check.
  base::Result<RegisterStartResponse> RegisterStart(const base::Ctx& ctx, const RegisterStartRequest& req);
  // POST /api/client/v1/register/poll; no client-id check.
  base::Result<RegisterPollResponse> RegisterPoll(const base::Ctx& ctx, const RegisterPollRequest& req);
  // GET /api/client/v1/config. nullopt (and no error) when the server answers 404.
  base::Result<std::optional<RuntimeConfigResponse>> GetRuntimeConfig(const base::Ctx& ctx);
  // POST /api/client/v1/jobs/lease with this client's id.
  base::Result<LeaseResponse> LeaseJob(const base::Ctx& ctx);
  // POST /api/client/v1/dedupe/claim; the request's ClientID is set to this client's.
  base::Result<DedupeClaimResponse> DedupeClaim(const base::Ctx& ctx, DedupeClaimRequest req);
  // POST /api/client/v1/jobs/<job_id>/heartbeat. The job id is inserted
  // unchanged but for the bytes that cannot stand in a request line (blank,
  // controls, above 0x7E), which are percent-encoded.
  HeartbeatResult Heartbeat(const base::Ctx& ctx, std::string_view job_id, HeartbeatRequest req);
  // POST /api/client/v1/jobs/<job_id>/complete (job id as for Heartbeat); a
  // 2xx answer must be a JSON object or null (an empty body is "EOF").
  CallResult Complete(const base::Ctx& ctx, std::string_view job_id, CompleteRequest req);

 private:
  // Sends one request to base URL + path with the credentials' header; the
  // refusals made before sending (credentials, base URL scheme) come first.
  base::Result<base::HttpResponse> Send(const base::Ctx& ctx, const Credentials& creds, std::string_view method,
                                        std::string_view path, const std::string* body);
  template <class Resp>
  CallResult DoJSON(const base::Ctx& ctx, const Credentials& creds, std::string_view method, std::string_view path,
                    const std::string* body, Resp& answer);
  // POSTs req and decodes the answer: the call's error, if any, else the answer.
  template <class Resp, class Req>
  base::Result<Resp> PostJSON(const base::Ctx& ctx, const Credentials& creds, std::string_view path, const Req& req);

  const std::string base_url_;
  mutable std::mutex mu_;  // guards creds_ only
  Credentials creds_;
  std::unique_ptr<base::HttpClient> http_;
};

// A new client (see Client's constructor).
std::shared_ptr<Client> New(std::string_view base_url, std::string_view client_id, std::string client_token,
                            base::EnvLookup env = {});

}  // namespace ferrovane::api
