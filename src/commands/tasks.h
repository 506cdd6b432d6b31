// The commands that wait on the person or the network, each started as a task of its own. The
// task takes its state and arguments itself and answers when it ends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "commands/dispatcher.h"

namespace brisko {

// The task handlers of the command table.
boost::asio::awaitable<void> sign_in_command(CommandState& state, const Invocation& inv,
                                             Responder& reply);
boost::asio::awaitable<void> sign_out_command(CommandState& state, const Invocation& inv,
                                              Responder& reply);
boost::asio::awaitable<void> add_folder_command(CommandState& state, const Invocation& inv,
                                                Responder& reply);
boost::asio::awaitable<void> desktop_access_token_command(CommandState& state,
                                                          const Invocation& inv, Responder& reply);
boost::asio::awaitable<void> desktop_sign_out_command(CommandState& state, const Invocation& inv,
                                                      Responder& reply);
boost::asio::awaitable<void> desktop_chatgpt_sign_in_command(CommandState& state,
                                                             const Invocation& inv,
                                                             Responder& reply);
boost::asio::awaitable<void> meeting_set_language_command(CommandState& state,
                                                          const Invocation& inv, Responder& reply);
boost::asio::awaitable<void> meeting_set_auto_offer_command(CommandState& state,
                                                            const Invocation& inv,
                                                            Responder& reply);

// Moves the invocation into a new task on the runtime that runs `handler`, and returns at once.
void spawn_task_command(CommandState& state, Invocation invocation, Responder reply,
                        TaskHandler handler);

}  // namespace brisko
