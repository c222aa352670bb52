// A WebSocket client connection carrying text messages, for the browser's DevTools endpoint.
// Only plain "ws://" addresses (the browser listens on loopback).
//
// Thread-safe: any thread may Send or Close at any time; one thread at a time receives. Each Send
// goes out as one whole message; sends from several threads are queued, never interleaved.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::bridge {

class WebSocketClient {
 public:
  // Connects and completes the opening handshake, sending `origin` as the Origin header (none when
  // empty) and no subprotocol. The error says which step failed and why.
  static std::expected<std::unique_ptr<WebSocketClient>, std::string> Connect(std::string_view url,
                                                                              std::string_view origin);
  // Closes the connection and joins the I/O thread. No call may still be running in another thread.
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Sends one text message and waits until it was written.
  std::expected<void, std::string> Send(std::string text);
  // Waits for the next message; an error once the connection is closed or broken.
  std::expected<std::string, std::string> Receive();
  // Drops the connection at once (no closing handshake); a waiting Receive and queued sends fail.
  // An error only when the socket itself refused to close.
  std::expected<void, std::string> Close();
  // False after Close.
  bool IsOpen() const;

 private:
  struct Impl;
  explicit WebSocketClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::bridge
