// Replay buffers of the streaming framework: keep a pushed or pulled byte stream so that it can
// be streamed again from its start (HTTP bodies that may have to be sent twice).
//
//   json::repush_buffer<Pusher>  pusher() gives the pusher a producer writes into; every chunk is
//                                recorded and forwarded to the replays made so far; repush()
//                                gives a new pusher that receives the whole record and then
//                                whatever still arrives, and the end.
//   json::repull_buffer          puller() gives a new binary puller that reads the stream from
//                                its start; the source is pulled once per chunk however many
//                                pullers read it.
//
// Thread-safety: no locks; one thread at a time (as the push and pull frameworks).
#pragma once

#include <list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "json/pull_types.hpp"
#include "json/typed_pushers.hpp"

namespace json {

template <class Pusher>
class repush_buffer {
 public:
  using chunk_type = typename Pusher::element_type;

  // A new recording pusher (one per buffer; a second call starts a new record).
  Pusher pusher() {
    d_ = std::make_shared<detail>();
    Pusher p;
    p.set_value_handler(push_handler{d_});
    return p;
  }

  // A new pusher replaying the record from its start.  Requires: pusher() was called.
  Pusher repush() const {
    Pusher p;
    if (!d_->record.empty()) {
      p(stdx::forward_iterator<chunk_type>(d_->record.cbegin()),
        stdx::forward_iterator<chunk_type>(d_->record.cend()));
    }
    if (d_->complete) {
      p();
    } else {
      d_->attached.push_back(p);
    }
    return p;
  }

 private:
  struct detail {
    std::vector<Pusher> attached;
    std::vector<chunk_type> record;
    bool complete = false;
  };
  struct push_handler {
    std::shared_ptr<detail> d;
    void operator()(const boost::optional<chunk_type>& chunk) const {
      if (chunk) {
        for (const Pusher& p : d->attached) p(*chunk);
        d->record.push_back(*chunk);
      } else {
        for (const Pusher& p : d->attached) p();
        d->complete = true;
        d->attached.clear();
      }
    }
  };

  std::shared_ptr<detail> d_;
};

class repull_buffer {
 public:
  explicit repull_buffer(binary_puller source) : d_(std::make_shared<detail>(std::move(source))) {}

  // A new puller reading the stream from its start.
  binary_puller puller() const {
    binary_puller p;
    p.set_handler(pull_handler{d_, std::nullopt});
    return p;
  }

 private:
  struct detail {
    explicit detail(binary_puller s) : source(std::move(s)) {}
    // Pulls one more chunk into the cache unless the source has ended.
    void fetch() {
      if (ended) return;
      if (std::optional<stdx::binary> chunk = source()) {
        cache.push_back(std::move(*chunk));
      } else {
        ended = true;
      }
    }
    binary_puller source;
    std::list<stdx::binary> cache;
    bool ended = false;
  };
  struct pull_handler {
    std::shared_ptr<detail> d;
    std::optional<std::list<stdx::binary>::iterator> pos;
    std::optional<stdx::binary> operator()() {
      if (!pos) {
        if (d->cache.empty()) d->fetch();
        if (d->cache.empty()) return std::nullopt;
        pos = d->cache.begin();
        return **pos;
      }
      if (std::next(*pos) == d->cache.end()) d->fetch();
      if (std::next(*pos) == d->cache.end()) return std::nullopt;
      ++*pos;
      return **pos;
    }
  };

  std::shared_ptr<detail> d_;
};

}  // namespace json
