#include "discrete/poll_timer.hpp"

#include "boardroot/boardroot.hpp"
#include "lineout/lineout.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <iterator>
#include <utility>

namespace bmc::discrete {

// The waits of every PollTimer of one event loop, on one asio timer.
//
// The polls armed by one handler of the loop (a round of due polls, or a
// pass that makes sensors and polls each once) form one group per period,
// due one period after the last of them was armed: a group is therefore
// kept whole however long its round takes, and a poll never runs before one
// period after the end of its last. A group that comes due within a
// hundredth of a period of another joins it (the earlier one waits for the
// later one), so that polls armed by separate handlers close together share
// a wake-up too; a group is never moved more than that hundredth from the
// deadline it was made with.
class PollTimer::Scheduler : public boost::asio::io_context::service
{
public:
    static boost::asio::io_context::id id;

    explicit Scheduler(boost::asio::io_context& io) : service(io), io_(io), timer_(io) {}

    void add(std::chrono::nanoseconds scaled, std::shared_ptr<State> state, uint64_t generation)
    {
        // The steady clock never goes back: the last poll armed gives the
        // group's deadline.
        const auto deadline = Clock::now() + scaled;
        if (!batchOpen_) {
            openBatch();
        }
        Group* group = nullptr;
        for (Group& g : batch_) {
            if (g.scaled == scaled) {
                group = &g;
                break;
            }
        }
        if (group == nullptr) {
            group = &batch_.emplace_back(Group{scaled, deadline, takeWaits()});
        }
        group->deadline = deadline;
        group->waits.push_back({std::move(state), generation});
    }

private:
    using Clock = std::chrono::steady_clock;

    struct Wait
    {
        std::shared_ptr<State> state;
        uint64_t generation;
    };
    // The polls of one deadline (the key of `waits_`).
    struct Due
    {
        // The deadline the group was made with: joining others never moves
        // it further than a hundredth of `shortest` from there.
        Clock::time_point base;
        // The shortest period among its polls.
        std::chrono::nanoseconds shortest;
        std::vector<Wait> waits;
    };
    using Waits = std::map<Clock::time_point, Due>;
    // The polls of one period armed by the running handler.
    struct Group
    {
        std::chrono::nanoseconds scaled;
        Clock::time_point deadline;
        std::vector<Wait> waits;
    };

    void shutdown() override
    {
        waits_.clear();
        batch_.clear();
        batchOpen_ = false;
        spareWaits_.clear();
        spareNodes_.clear();
        armed_ = false;
        try {
            timer_.cancel();
        } catch (const std::exception& e) {
            bmc::err() << "Cannot cancel the poll timer: " << e.what() << "\n";
        }
    }

    // The polls armed from here until the running handler returns go
    // together. A round closes its batch itself; any other handler's batch
    // is closed by the loop's next turn.
    void openBatch()
    {
        batchOpen_ = true;
        if (!running_) {
            const uint64_t batch = ++batches_;
            boost::asio::post(io_, [this, batch] {
                if (batchOpen_ && batches_ == batch) {
                    closeBatch();
                }
            });
        }
    }

    void closeBatch()
    {
        batchOpen_ = false;
        for (Group& g : batch_) {
            place(g);
        }
        batch_.clear();
        if (!running_ && !waits_.empty() && (!armed_ || waits_.begin()->first != armedFor_)) {
            arm(waits_.begin()->first);
        }
    }

    // Puts a closed group among the deadlines: with a neighbour that is due
    // within a hundredth of the shorter period of the two (the closer one,
    // the later deadline taken), else at its own.
    void place(Group& g)
    {
        const auto key = g.deadline;
        auto later = waits_.lower_bound(key);
        if (later != waits_.end() && later->first == key) {
            join(later->second, g); // nobody waits longer
            return;
        }
        auto windowWith = [&](const Due& d) { return std::min(g.scaled, d.shortest) / 100; };
        Clock::duration toLater = Clock::duration::max();
        if (later != waits_.end() &&
            later->first - std::min(key, later->second.base) <= windowWith(later->second)) {
            toLater = later->first - key;
        }
        Clock::duration toEarlier = Clock::duration::max();
        auto earlier = later;
        if (later != waits_.begin()) {
            --earlier;
            if (key - earlier->second.base <= windowWith(earlier->second)) {
                toEarlier = key - earlier->first;
            }
        }
        if (toLater != Clock::duration::max() && toLater <= toEarlier) {
            join(later->second, g);
        } else if (toEarlier != Clock::duration::max()) {
            // The earlier group waits for this one; nothing lies between.
            auto node = waits_.extract(earlier);
            node.key() = key;
            join(node.mapped(), g);
            waits_.insert(std::move(node));
        } else {
            Waits::node_type node;
            if (spareNodes_.empty()) {
                waits_.emplace(key, Due{key, g.scaled, std::exchange(g.waits, {})});
                return;
            }
            node = std::move(spareNodes_.back());
            spareNodes_.pop_back();
            node.key() = key;
            Due& due = node.mapped();
            due.base = key;
            due.shortest = g.scaled;
            std::swap(due.waits, g.waits); // the node's storage goes back to the spares
            spareWaits_.push_back(std::move(g.waits));
            waits_.insert(std::move(node));
        }
    }

    void join(Due& into, Group& g)
    {
        into.base = std::min(into.base, g.deadline);
        into.shortest = std::min(into.shortest, g.scaled);
        into.waits.insert(into.waits.end(), std::make_move_iterator(g.waits.begin()),
                          std::make_move_iterator(g.waits.end()));
        g.waits.clear();
        spareWaits_.push_back(std::move(g.waits));
    }

    std::vector<Wait> takeWaits()
    {
        if (spareWaits_.empty()) {
            return {};
        }
        std::vector<Wait> w = std::move(spareWaits_.back());
        spareWaits_.pop_back();
        return w;
    }

    void arm(Clock::time_point when)
    {
        armed_ = true;
        armedFor_ = when;
        timer_.expires_at(when);
        timer_.async_wait([this, when](const boost::system::error_code& error) {
            if (error == boost::asio::error::operation_aborted || !armed_ || when != armedFor_) {
                return; // replaced by an earlier deadline, or shut down
            }
            armed_ = false;
            expired();
        });
    }

    // Every poll that is due runs; its own poll arms its next one, in the
    // round's batch.
    void expired()
    {
        if (batchOpen_) {
            closeBatch(); // a pass the loop has not come back to yet
        }
        running_ = true;
        batchOpen_ = true;
        try {
            runDue();
        } catch (...) {
            running_ = false;
            closeBatch();
            throw;
        }
        running_ = false;
        closeBatch();
    }

    void runDue()
    {
        const auto now = Clock::now();
        while (!waits_.empty() && waits_.begin()->first <= now) {
            auto node = waits_.extract(waits_.begin());
            for (Wait& w : node.mapped().waits) {
                State& s = *w.state;
                if (s.generation != w.generation) {
                    continue; // cancelled or re-armed since
                }
                s.pending = false;
                if (auto alive = s.sensor.lock()) {
                    s.poll(alive.get());
                }
            }
            node.mapped().waits.clear();
            spareNodes_.push_back(std::move(node)); // its storage for a later deadline
        }
    }

    boost::asio::io_context& io_;
    boost::asio::steady_timer timer_;
    Waits waits_;
    std::vector<Group> batch_;
    bool batchOpen_ = false;
    uint64_t batches_ = 0; // a close posted for an older batch does nothing
    std::vector<std::vector<Wait>> spareWaits_;
    std::vector<Waits::node_type> spareNodes_;
    bool armed_ = false;
    bool running_ = false; // the due polls are running
    Clock::time_point armedFor_{};
};

boost::asio::io_context::id PollTimer::Scheduler::id;

PollTimer::PollTimer(boost::asio::io_context& io, std::chrono::nanoseconds period)
    : scheduler_(boost::asio::use_service<Scheduler>(io)), period_(period),
      scaled_(bmc::scaled(period)), state_(std::make_shared<State>())
{}

PollTimer::~PollTimer()
{
    cancel();
}

void PollTimer::cancel() noexcept
{
    ++state_->generation;
    state_->pending = false;
}

void PollTimer::arm()
{
    const uint64_t armed = ++state_->generation;
    state_->pending = true;
    scheduler_.add(scaled_, state_, armed);
}

} // namespace bmc::discrete
