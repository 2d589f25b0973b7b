// The fake OBS over Beast, one connection at a time.
#include "fakes/obs.hpp"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace vestrel::test {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

// Plays the server side of an OBS WebSocket session for tests, on a background thread that serves
// one connection at a time with blocking calls. Each connection goes through the handshake, Hello,
// Identify and then a request loop answered from the current model. Tests swap that model and read
// the recorded messages from their own threads, so both are guarded by mutex_. The thread leaves a
// blocked read only when the socket fails or closes, which throws out of the session and back to
// accepting.
struct FakeObs::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

FakeObs::FakeObs() : impl_(std::make_unique<Impl>()) {
  // The acceptor was bound to port 0, so the system chose a free port. It already listens here, so
  // a client may connect before the thread first accepts.
  port_ = impl_->acceptor.local_endpoint().port();
  thread_ = std::thread([this] { run(); });
}

FakeObs::~FakeObs() {
  // The order matters: the flag goes first so that run() does not serve another client, drop()
  // ends a blocked read, and the connection below wakes a blocked accept. Joining comes last,
  // while the acceptor still exists.
  stopping_ = true;
  drop();
  boost::system::error_code ec;
  tcp::socket wake(impl_->io);
  wake.connect(impl_->acceptor.local_endpoint(), ec);
  thread_.join();
}

void FakeObs::set(Model m) {
  // Built outside the lock and swapped in whole; a session still using the old model keeps it
  // alive through its own shared_ptr.
  auto next = std::make_shared<const Model>(std::move(m));
  std::lock_guard lock(mutex_);
  model_ = std::move(next);
}

std::vector<std::string> FakeObs::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<std::string> FakeObs::request_types() const {
  std::vector<std::string> types;
  for (const auto& text : received()) {
    // Without exceptions, unparsable text gives a discarded value, which is not an object and is
    // skipped.
    auto v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_object() && v.value("op", 0) == 6) types.push_back(v["d"].value("requestType", ""));
  }
  return types;
}

void FakeObs::drop() {
  // The exchange lets only one caller shut a descriptor down. It is not closed here, because the
  // socket in run() still owns it.
  if (const int fd = native_.exchange(-1); fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

nlohmann::json FakeObs::ndi_item(const std::string& input) {
  return {{"inputKind", "ndi_source"}, {"sourceName", input}, {"sceneItemEnabled", true}, {"isGroup", nullptr}};
}

void FakeObs::run() {
  while (!stopping_) {
    tcp::socket socket(impl_->io);
    boost::system::error_code ec;
    impl_->acceptor.accept(socket, ec);
    if (ec || stopping_) continue;
    ++connections_;
    native_ = socket.native_handle();
    try {
      websocket::stream<tcp::socket> ws(std::move(socket));
      ws.accept();
      std::shared_ptr<const Model> model;
      {
        std::lock_guard lock(mutex_);
        model = model_;
      }
      nlohmann::json hello_d = {{"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1}};
      if (model->authentication) hello_d["authentication"] = *model->authentication;
      ws.text(true);
      ws.write(asio::buffer(nlohmann::json({{"op", 0}, {"d", hello_d}}).dump()));
      boost::beast::flat_buffer buf;
      auto read_text = [&] {
        // A read appends to the buffer, so the previous message must go first.
        buf.clear();
        ws.read(buf);
        std::string text = boost::beast::buffers_to_string(buf.data());
        std::lock_guard lock(mutex_);
        received_.push_back(text);
        return text;
      };
      read_text();  // Identify
      const Model* m = model.get();
      switch (m->on_identify) {
        case OnIdentify::Close:
        {
          websocket::close_reason reason;
          if (m->close_code) {
            reason.code = m->close_code;
            reason.reason = m->close_reason;
          }
          ws.close(reason);
        }
          // Leaves only by the exception of a failed read, so control never reaches the next case.
          for (;;) read_text();  // until the collector goes
        case OnIdentify::Silent:
        case OnIdentify::FloatOp:
          if (m->on_identify == OnIdentify::FloatOp)
            ws.write(asio::buffer(std::string(R"({"op":2.0,"d":{"negotiatedRpcVersion":1}})")));
          for (;;) read_text();
        case OnIdentify::Identified: ws.write(asio::buffer(std::string(R"({"op":2,"d":{"negotiatedRpcVersion":1}})"))); break;
      }
      for (;;) {
        auto req = nlohmann::json::parse(read_text(), nullptr, false);
        // Checked before the model is refreshed: once silent, a connection stays so whatever set()
        // brings, though its messages are still recorded.
        if (m->silent_after_identified || !req.is_object()) continue;
        const std::string type = req["d"].value("requestType", "");
        const nlohmann::json data = req["d"].value("requestData", nlohmann::json::object());
        {
          std::lock_guard lock(mutex_);
          model = model_;  // the scenes may change between polls
          m = model.get();
        }
        // Stays null for a request type not handled below, which is then answered as a success
        // without responseData.
        nlohmann::json out = nullptr;
        const std::string* items_text = nullptr;
        if (type == "GetCurrentProgramScene") out = {{"currentProgramSceneName", m->program}};
        if (type == "GetStudioModeEnabled") out = {{"studioModeEnabled", m->studio_mode}};
        if (type == "GetCurrentPreviewScene") {
          out = nlohmann::json::object();
          if (m->preview) out["currentPreviewSceneName"] = *m->preview;
        }
        if (type == "GetSceneItemList") {
          const std::string scene = data.value("sceneName", "");
          auto it = m->scene_items.find(scene);
          out = {{"sceneItems", it == m->scene_items.end() ? nlohmann::json::array() : it->second}};
          if (auto text = m->scene_items_text.find(scene); text != m->scene_items_text.end()) items_text = &text->second;
        }
        if (type == "GetInputSettings") {
          auto it = m->input_settings.find(data.value("inputName", ""));
          out = {{"inputKind", "ndi_source"}, {"inputSettings", it == m->input_settings.end() ? nlohmann::json::object() : it->second}};
        }
        if (m->wrong_id_first) {
          ws.write(asio::buffer(nlohmann::json({{"op", 7}, {"d", {{"requestId", "x"}, {"requestType", type}, {"responseData", nullptr}}}}).dump()));
        }
        nlohmann::json d = {{"requestId", req["d"].value("requestId", "")}, {"requestType", type},
                            {"requestStatus", {{"code", 100}, {"result", true}}}};
        if (items_text) {
          // Keys in the order a dump writes them: "d" before "op", "responseData" last in "d".
          std::string text = nlohmann::json({{"op", 7}, {"d", d}}).dump();
          // Cuts the nine characters that close "d" and add "op", leaving "d" open after
          // requestType. The item text then goes in verbatim, never parsed, and the same ending is
          // put back after it.
          text.resize(text.size() - std::string_view(R"(},"op":7})").size());
          text += R"(,"responseData":{"sceneItems":)" + *items_text + R"(}},"op":7})";
          ws.write(asio::buffer(text));
          continue;
        }
        if (!out.is_null()) d["responseData"] = out;
        ws.write(asio::buffer(nlohmann::json({{"op", 7}, {"d", d}}).dump()));
      }
    } catch (const std::exception&) {
      // the collector went away
    }
    native_ = -1;
  }
}

}  // namespace vestrel::test
