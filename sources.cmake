# The sources of the library tessaryn, everything the daemon runs but its
# entry point, relative to the checkout, and the definitions they are built
# with: read by the build (CMakeLists.txt) and by the fuzz build
# (fuzz/CMakeLists.txt), which compiles them afresh with its own flags.
set(TESSARYN_SOURCES
  probes/checkPsiIo.cpp
  probes/checkServices.cpp
  probes/checkTank.cpp
  probes/is_mgmt.cpp
  probes/is_provisioned.cpp
  probes/line_reader.cpp
  probes/list_units_reply.cpp
  probes/split.cpp
  health.cpp
  server/answer_writer.cpp
  server/client_address.cpp
  server/connection.cpp
  server/connection_budget.cpp
  server/give_back.cpp
  server/hangup_watch.cpp
  server/http_request.cpp
  server/listener.cpp
  server/peer_watch.cpp
  server/probe_dispatch.cpp
  server/server.cpp
  server/worker_pool.cpp
)
# Beast's string_view is boost::core::string_view from Boost 1.81 on, which
# converts to and from std::string_view; BOOST_BEAST_USE_STD_STRING_VIEW no
# longer chooses anything there and only prints that it is deprecated, so it
# is not defined.
set(TESSARYN_DEFINITIONS BOOST_ASIO_NO_DEPRECATED)
