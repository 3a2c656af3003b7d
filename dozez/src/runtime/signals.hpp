#pragma once
// The stop signals a service manager or a terminal sends (SIGTERM, SIGINT): caught, so that the
// daemon ends through its orderly exit instead of at once.
#include <boost/asio/any_io_executor.hpp>

#include <functional>

namespace dozez::runtime {

// From now on every SIGINT and SIGTERM the process receives calls `on_signal` with the signal's
// number, on `executor`, instead of ending the process. For the process's life; call once.
void on_stop_signals(const boost::asio::any_io_executor& executor, std::function<void(int signal)> on_signal);

}  // namespace dozez::runtime
