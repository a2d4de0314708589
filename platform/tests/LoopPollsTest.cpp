// A library's descriptors followed by a watcher run's loop, turn by turn, as
// poll() would take them: built here from the runtime's own loop layer, on a
// thread of the layer, with real pipes.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "threads/Watchers.h"

namespace {

using Platform::Watchers::Polls;
using LoopRun = Platform::Watchers::Run;
using Platform::Watchers::Wake;

// A turn's limit that only a descriptor the loop does not hear reaches.
constexpr int kTurnLimitMs = 10000;

// Runs turns of `polls` following `fd` for input until it fired; what the
// descriptor had (revents), or -1 when the loop failed or the run ended.
int turnFor(LoopRun& run, Polls& polls, int fd) {
    const pollfd wanted{fd, POLLIN, 0};
    if (!polls.follow({&wanted, 1}, kTurnLimitMs)) {
        return -1;
    }
    for (;;) {
        const Wake woken = run.wait();
        if (woken == Wake::Stop || woken == Wake::Failed) {
            return -1;
        }
        if (polls.fired()) {
            return polls.ready()[0].revents;
        }
    }
}

// Each case makes a first descriptor, has the loop hear it in one turn, and
// before the next turn closes it and opens another that takes its number.
TEST(LoopPollsTest, ADescriptorReopenedAtTheNumberOfAClosedOneIsHeard) {
    struct Case {
        const char* name;
        bool sameFile; // the second descriptor is the first's file, opened again
    };
    const Case cases[] = {{"a new pipe", false}, {"the same pipe through /proc", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Platform::Watchers::Thread thread(Platform::Watchers::Name{L"LoopPollsTest: "});
        std::vector<int> revents;
        int firstNumber = -1;
        int secondNumber = -1;
        std::promise<void> done;
        ASSERT_EQ(thread.start(
                      [&](LoopRun& run) {
                          Polls polls(run);
                          int first[2];
                          if (::pipe2(first, O_CLOEXEC) != 0) {
                              done.set_value();
                              return;
                          }
                          firstNumber = first[0];
                          (void)!::write(first[1], "a", 1);
                          revents.push_back(turnFor(run, polls, first[0]));
                          // dup3 closes the first file and puts the second at its
                          // number in one step, so no other thread takes the number.
                          int second[2] = {-1, first[1]};
                          if (c.sameFile) {
                              const std::string path = "/proc/self/fd/" + std::to_string(first[1]);
                              second[0] = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                          } else if (::pipe2(second, O_CLOEXEC) != 0) {
                              second[0] = second[1] = -1;
                          } else {
                              ::close(first[1]);
                          }
                          if (second[0] >= 0 && ::dup3(second[0], first[0], O_CLOEXEC) == first[0]) {
                              ::close(second[0]);
                              second[0] = first[0];
                          }
                          secondNumber = second[0];
                          (void)!::write(second[1], "b", 1);
                          revents.push_back(turnFor(run, polls, second[0]));
                          polls.clear(); // before its descriptors close
                          ::close(second[0]);
                          ::close(second[1]);
                          done.set_value();
                      },
                      false),
                  0u);
        // The run ends at stop(): only once its body is done.
        const bool finished =
            done.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        thread.stop();
        ASSERT_TRUE(finished);
        ASSERT_EQ(secondNumber, firstNumber) << "the second descriptor did not take the first's number";
        ASSERT_EQ(revents.size(), 2u);
        EXPECT_TRUE(revents[0] > 0 && (revents[0] & POLLIN) != 0) << revents[0];
        EXPECT_TRUE(revents[1] > 0 && (revents[1] & POLLIN) != 0)
            << revents[1] << ": the loop did not hear the descriptor now at the number";
    }
}

} // namespace
