#pragma once
// The owner's approval of the held payment: broadcast as it was built, without a second test.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "acts/frame.hpp"
#include "store/unsettled_file.hpp"
#include "world/world.hpp"

namespace dozez::acts {

inline constexpr std::string_view kChangedBeforeApproval =
    "That payment changed before your approval reached me — nothing was sent; the new one is "
    "still waiting for your word.";

inline constexpr std::string_view kApprovalShuttingDown =
    "I can't send it now — dozez is shutting down. The payment is still waiting for your approval.";

inline constexpr std::string_view kApprovedUnstored =
    "I couldn't save my record of today's spending, so I haven't sent the payment — it's still waiting for your "
    "approval.";

inline constexpr std::string_view kPaymentUnkept =
    "I couldn't save my record of the payment before sending it, so it hasn't gone out — nothing left my wallet. "
    "(Tell your owner in your own words.)";

inline constexpr std::string_view kApprovedUnkept =
    "I couldn't save my record of the payment before sending it, so I haven't sent it — it's still waiting for your "
    "approval.";

// "{amount / 1e8}" with exactly eight decimals, by integer arithmetic.
std::string bch_text(std::uint64_t sats);

// A payment whose broadcast failed and whose fate the chain could not tell yet: it stays counted,
// and the owner gets its txid to look for.
std::string unknown_payment_text(const ChainRefusal& refusal);

// While a payment's outcome is unknown no other one goes out, `txid` naming it: "My payment
// {txid} may still be on its way — I won't pay again until I know where it stands." for a new
// payment, and for an approval "… — I won't send the one you approved until I know where it
// stands. It's still waiting for your approval."
std::string unsettled_payment_text(std::string_view txid);
std::string unsettled_approval_text(std::string_view txid);

// A payment of `amount` sats to `to` as broadcast_own takes it: "payment of {BCH} BCH to {to}",
// recorded once on the chain with the label "payment · {amount} sats" and the quest line
// "{line} txid={txid}".
Sending payment_sending(std::uint64_t amount, std::string_view to, std::string line);

// Keeps a payment as unsettled before its broadcast (world::note_unsettled_payment, on the
// blocking pool). False when its record could not be written: then it must not go out.
boost::asio::awaitable<bool> keep_unsettled(const world::WorldPtr& world, store::UnsettledPayment payment);

// The look for a payment kept as unsettled when the World was last open: look_again at once,
// with what payment_sending says and records of it.
boost::asio::awaitable<void> look_for_payment(world::WorldPtr world, store::UnsettledPayment payment);

// Sends the payment that was held when the owner approved, `txid` naming it; none: whichever is
// held when the task runs. Under the act lock. The amount is counted (and written) before the
// broadcast and given back only when the chain refused the payment; one of unknown outcome closes
// the held payment with its txid (send.resolved) and stays counted. When the count cannot be
// written the payment stays held and the Vesk says kApprovedUnstored; when it cannot be kept as
// unsettled before the broadcast, the count is given back, it stays held and the Vesk says
// kApprovedUnkept; while another payment's outcome is unknown it stays held too, and the Vesk
// says unsettled_approval_text. When that payment is gone nothing is sent: a newer one held gets
// kChangedBeforeApproval, otherwise the task ends without a word.
boost::asio::awaitable<void> send_approved_task(world::WorldPtr world,
                                                std::optional<std::string> txid);

}  // namespace dozez::acts
