#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

// The Asio types the server is written in. Everything runs on the one
// io_context, so its own executor type is used throughout: the type-erased
// any_io_executor costs a conversion and a virtual call on every operation
// of the hot path.
using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, Executor>;
using Timer = boost::asio::basic_waitable_timer<
    std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;
template <class T = void>
using Task = boost::asio::awaitable<T, Executor>;

// The completion token that hands an operation's error back with its
// results, as an (error, results...) tuple: it never throws.
inline constexpr auto kAwaitNoThrow =
    boost::asio::as_tuple(boost::asio::use_awaitable_t<Executor>{});
// The plain token, which throws on error; only for operations that cannot
// fail.
inline constexpr auto kAwaitThrowing = boost::asio::use_awaitable_t<Executor>{};
