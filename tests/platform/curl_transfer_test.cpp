/*
 * Tests a libcurl-backed transfer against a local test server, a listener that never answers, and
 * a port nobody listens on. Each test builds a transfer with transfer_to. It then sets headers,
 * body, receiver, limits or a cancel signal before perform. Status, headers, received count,
 * stalled flag and error text are read only after perform returns. ResponseHeaders is checked on
 * its own: it is fed header lines one at a time, as libcurl hands them over, and must keep only
 * the final answer's headers.
 */
#include "platform/curl_transfer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "http_server.hpp"

namespace pennowl::platform {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponse;
using testing::TestHttpServer;

// Returns null when create fails. The URL is set only on a transfer that exists, so each caller
// asserts non-null before use.
std::unique_ptr<CurlTransfer> transfer_to(const std::string& address) {
  auto transfer = CurlTransfer::create();
  if (transfer)
    curl_easy_setopt(transfer->handle(), CURLOPT_URL, address.c_str());
  return transfer;
}

TEST(ResponseHeaders, KeepOnlyTheLatestAnswersHeaders) {
  ResponseHeaders headers;
  // A 100 Continue answer has its own header block ended by an empty line. complete() turns true
  // there, and false again once the next status line opens a new block whose headers replace the
  // interim ones.
  headers.take("HTTP/1.1 100 Continue\r\n");
  headers.take("X-Interim: yes\r\n");
  headers.take("\r\n");
  EXPECT_TRUE(headers.complete());
  headers.take("HTTP/1.1 200 OK\r\n");
  EXPECT_FALSE(headers.complete());
  headers.take("Content-Type:  text/plain \r\n");
  headers.take("content-type: text/html\r\n");
  headers.take("\r\n");
  EXPECT_TRUE(headers.complete());
  // Names are matched without regard to case, and the interim block's header is gone after the
  // final status line.
  EXPECT_EQ(headers.value("x-interim"), std::nullopt);
  EXPECT_EQ(headers.value("CONTENT-TYPE"), "text/plain");  // the first of the name, trimmed
}

TEST(CurlTransfer, SendsHeadersAndBodyAndHandsTheAnswerOver) {
  auto server = TestHttpServer::start();
  ASSERT_TRUE(server) << server.error();
  HttpResponse answer;
  answer.content_type = "text/plain";
  answer.headers = {{"X-Answer", "forty-two"}};
  // The body is 100,003 bytes, more than libcurl hands to one write callback by default. The
  // receiver must therefore append across several calls, in arrival order.
  answer.body = std::string(100'000, 'a') + "end";
  (*server)->serve("/data", answer);

  auto transfer = transfer_to("http://127.0.0.1:" + std::to_string((*server)->port()) + "/data");
  ASSERT_NE(transfer, nullptr);
  ASSERT_TRUE(transfer->add_header("X-First: 1"));
  ASSERT_TRUE(transfer->add_header("X-Second: 2"));
  std::string posted = "the request body";
  // A post body makes the request a POST, which the server's record confirms below.
  transfer->set_post_body(posted);
  std::string body;
  // Returning true keeps the transfer going.
  transfer->on_body([&](std::string_view bytes) {
    body.append(bytes);
    return true;
  });

  EXPECT_EQ(transfer->perform(), CURLE_OK);
  EXPECT_EQ(transfer->status(), 200);
  EXPECT_EQ(transfer->headers().value("x-answer"), "forty-two");
  EXPECT_EQ(body, answer.body);
  // The byte count matches the whole body only because the receiver accepted every piece.
  EXPECT_EQ(transfer->received(), answer.body.size());
  EXPECT_FALSE(transfer->stalled());

  auto requests = (*server)->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, posted);
  EXPECT_EQ(requests[0].headers["x-first"], "1");
  EXPECT_EQ(requests[0].headers["x-second"], "2");
}

TEST(CurlTransfer, AReceiverThatRefusesEndsTheTransfer) {
  auto server = TestHttpServer::start();
  ASSERT_TRUE(server) << server.error();
  HttpResponse answer;
  answer.body = std::string(1'000'000, 'b');
  (*server)->serve("/large", answer);

  auto transfer = transfer_to("http://127.0.0.1:" + std::to_string((*server)->port()) + "/large");
  ASSERT_NE(transfer, nullptr);
  int pieces = 0;
  // The receiver accepts the first piece and refuses the second: ++pieces gives 1 (1 < 2, true),
  // then 2 (false). That refusal makes perform end with CURLE_WRITE_ERROR.
  transfer->on_body([&](std::string_view) { return ++pieces < 2; });

  EXPECT_EQ(transfer->perform(), CURLE_WRITE_ERROR);
  EXPECT_EQ(pieces, 2);
  // Some bytes arrived, but fewer than the million sent, so the transfer stopped before reading to
  // the end.
  EXPECT_GT(transfer->received(), 0u);
  EXPECT_LT(transfer->received(), answer.body.size());
}

TEST(CurlTransfer, SilenceEndsATransferThatGetsNoBytes) {
  auto silent = testing::SilentListener::start();
  ASSERT_TRUE(silent) << silent.error();
  auto transfer = transfer_to("http://127.0.0.1:" + std::to_string((*silent)->port()) + "/");
  ASSERT_NE(transfer, nullptr);
  // The listener never answers, so only this limit can end perform. The wait must be at least the
  // 300 ms limit and well under 5 s, and the end must be reported as a stall.
  transfer->set_silence_limit(300ms);

  auto started = std::chrono::steady_clock::now();
  transfer->perform();
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(transfer->stalled());
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 5s);
}

TEST(CurlTransfer, ACancelEndsTheTransferAtOnce) {
  auto silent = testing::SilentListener::start();
  ASSERT_TRUE(silent) << silent.error();
  auto transfer = transfer_to("http://127.0.0.1:" + std::to_string((*silent)->port()) + "/");
  ASSERT_NE(transfer, nullptr);
  // The 30 s limit lies far outside the test's bounds, so only the cancel from the stopper thread
  // can end perform within 900 ms.
  transfer->set_time_limit(30s);
  CancelSignal cancel;
  // Taken before the stopper starts, so its 200 ms always lie within the time measured.
  auto started = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });

  transfer->perform(&cancel);
  auto waited = std::chrono::steady_clock::now() - started;
  stopper.join();
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 900ms);  // sooner than the socket wait's own limit of a second
  // An end caused by cancelling is not reported as a stall.
  EXPECT_FALSE(transfer->stalled());
}

TEST(CurlTransfer, AFailureIsDescribedInTheHandlesOwnWords) {
  // Nothing listens on this port, so the connection is refused. The generic text for
  // CURLE_COULDNT_CONNECT names no port, so finding the port number shows the text is the handle's
  // own detailed message.
  auto closed = testing::unused_port();
  ASSERT_TRUE(closed) << closed.error();
  auto transfer = transfer_to("http://127.0.0.1:" + std::to_string(*closed) + "/");
  ASSERT_NE(transfer, nullptr);
  CURLcode result = transfer->perform();
  EXPECT_EQ(result, CURLE_COULDNT_CONNECT);
  EXPECT_NE(transfer->error_text(result).find(std::to_string(*closed)), std::string::npos);
}

}  // namespace
}  // namespace pennowl::platform
