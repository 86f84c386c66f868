#pragma once
// Runs the message policy on one message as a worker does: the view of what
// the codec stored on a MilterConnection, the evaluation driven to its end
// on a loop of its own, and the answer queued on the connection in its
// milter form, so that a test reads back exactly the replies the MTA gets.

#include <gtest/gtest.h>

#include <memory>

#include "milter/answer.h"
#include "milter/connection.h"
#include "policy/evaluate_message.h"
#include "sys/io_loop.h"

namespace tessvane::testing {

inline std::unique_ptr<sys::LocalLoop> make_local_loop() {
  Result<std::unique_ptr<sys::LocalLoop>> made = sys::LocalLoop::create();
  EXPECT_TRUE(made.has_value());
  return made ? std::move(*made) : nullptr;
}

// Declared before use so that the loop outlives the evaluator's resolver.
struct EvaluatorRun {
  // The answer value of the message; TempFail without changes when the loop
  // fails.
  MessageAnswer evaluate(const MessageView& message) {
    Task<MessageAnswer> task = evaluator.end_of_message(message);
    if (!sys::run_until_done(task, *loop)) {
      ADD_FAILURE() << "the loop failed";
      return MessageAnswer{MessageResponse::TempFail, {}, {}};
    }
    return task.take_result();
  }
  // Evaluates the connection's message and queues the answer's replies on
  // it; returns the response the codec would send after them.
  MilterResponse answer(MilterConnection& connection) {
    return queue_answer(connection, evaluate(message_view(connection)));
  }

  std::unique_ptr<sys::LocalLoop> loop = make_local_loop();
  MessageCounters counters;
  MessageEvaluator evaluator{*loop, counters};
};

}  // namespace tessvane::testing
