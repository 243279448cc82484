#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/answer_writer.h"
#include "server/asio_types.h"
#include "server/serving_context.h"

// Probe dispatch: a /health request handed to the worker pool, and its
// answer handed back to the event loop.

// Runs context's probe for request on a worker, in client's turn
// (client_address.h), and calls deliver on loop with the answer, in
// version. While owner is gone the request is not probed if still queued,
// and an answer that comes is thrown away, on the worker when it can be.
// An answer that comes is noted as work (give_back.h).
// False, and nothing is run, when client already has as many requests
// waiting for the pool as it may (worker_pool.h).
[[nodiscard]] bool dispatch_probe(const ServingContext& context, const Executor& loop,
                                  RequestHeader request, unsigned version, std::string client,
                                  const std::weak_ptr<const void>& owner,
                                  std::function<void(Answer answer)> deliver);
