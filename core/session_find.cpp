// Finding things for the window, read on the worker: the blame of one file, the commit a blamed
// line names (walking the history further when it is not listed yet), the whole messages of the
// listed commits for the search, and the search's walk beyond the listed commits.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/blame.h"
#include "core/search.h"
#include "core/session.h"
#include "core/text.h"

namespace varnel {

void Session::blame(std::string_view path, const std::optional<Oid>& at) {
  if (!workdir) return;
  const std::uint64_t serial = ++blames_;
  blamed = Blamed{std::string(path), at, std::nullopt};
  submit(jobs::Kind::Read, jobs::Topic::Blame, blaming(path),
         [workdir = *workdir, path = std::string(path), at, serial](jobs::Context& ctx) -> jobs::Apply {
           auto result = blame::run(workdir, path, at, ctx.cancel_flag());
           if (ctx.cancelled()) return {};
           return [serial, result = std::move(result)](Session& s) mutable {
             // Closed, or replaced by a newer blame, since it was asked for.
             if (!s.blamed || s.blames_ != serial) return;
             if (!result.ok()) {
               s.blamed.reset();
               s.report(Status(result.error()));
               return;
             }
             s.blamed->blame = std::move(result).value();
           };
         });
}

void Session::close_blame() {
  blamed.reset();
  ++blames_;  // an answer still on its way is for nothing shown
  if (runner_) runner_->cancel(jobs::Topic::Blame);
}

bool Session::select_id(const Oid& id) {
  const auto it = std::find_if(commits.begin(), commits.end(), [&](const Commit& c) { return c.id == id; });
  if (it != commits.end()) {
    select(Selection::commit(static_cast<std::size_t>(it - commits.begin())));
    return true;
  }
  if (!more_below()) {
    message = id.short_hex() + " is not in the history shown";
    return false;
  }
  // A blamed line's commit is an ancestor of the blamed one, which is listed: with older commits
  // left it lies further down, unless a path limit leaves it out, and the walk then ends.
  seeking_ = id;
  load_more();
  return false;
}

void Session::go_on_seeking() {
  if (!seeking_) return;
  const Oid id = *seeking_;
  const auto it = std::find_if(commits.begin(), commits.end(), [&](const Commit& c) { return c.id == id; });
  if (it != commits.end()) {
    select(Selection::commit(static_cast<std::size_t>(it - commits.begin())));  // ends the look
    return;
  }
  if (more_below()) {
    load_more();
    return;
  }
  seeking_.reset();
  message = id.short_hex() + " is not in the history shown";
}

void Session::load_messages() {
  const std::pair<std::size_t, std::size_t> now{history_loads, commits.size()};
  if (messages_asked_ == now) return;
  messages_asked_ = now;
  std::vector<Oid> ids;
  ids.reserve(commits.size());
  for (const Commit& c : commits) ids.push_back(c.id);
  submit(jobs::Kind::Read, jobs::Topic::Messages, "Reading messages\xE2\x80\xA6",
         [ids = std::move(ids), now](jobs::Context& ctx) -> jobs::Apply {
           auto read = search::folded_messages(ctx.repo(), ids, ctx.cancel_flag(),
                                               [&ctx](std::size_t n) { ctx.count(n); });
           if (ctx.cancelled() || (read.ok() && !*read)) return {};
           std::shared_ptr<const search::Corpus> folded;
           std::optional<Error> failed;
           if (read.ok())
             folded = std::make_shared<const search::Corpus>(std::move(**read));
           else
             failed = read.error();
           return [now, folded = std::move(folded), failed](Session& s) {
             if (failed) s.report(Status(*failed));
             s.full_messages = FullMessages{now.first, now.second, folded};
           };
         });
}

std::uint64_t Session::search_beyond(std::string_view query, bool in_messages) {
  const std::uint64_t serial = ++searches_;
  beyond = Beyond{serial, history_loads, {}, false};
  search::Query q(query, in_messages);
  if (q.empty() || !more_below()) {
    beyond->done = true;
    if (runner_) runner_->cancel(jobs::Topic::Search);
    return serial;
  }
  // The ids of the listed rows are copied once per list, not once per keystroke.
  const std::pair<std::size_t, std::size_t> now{history_loads, commits.size()};
  if (!listed_ids_ || listed_for_ != now) {
    auto ids = std::make_shared<std::vector<Oid>>();
    ids->reserve(commits.size());
    for (const Commit& c : commits) ids->push_back(c.id);
    listed_ids_ = std::move(ids);
    listed_for_ = now;
  }
  submit(jobs::Kind::Read, jobs::Topic::Search, "",
         [paths = paths, q = std::move(q), listed = listed_ids_, serial](jobs::Context& ctx) -> jobs::Apply {
           Status st = search::find_beyond(ctx.repo(), paths, q, *listed, ctx.cancel_flag(),
                                           [&](std::vector<Oid> ids, std::size_t walked) {
                                             ctx.count(walked);
                                             if (ids.empty()) return;
                                             ctx.publish([serial, ids = std::move(ids)](Session& s) {
                                               if (!s.beyond || s.beyond->serial != serial) return;
                                               auto& f = s.beyond->found;
                                               f.insert(f.end(), ids.begin(), ids.end());
                                             });
                                           });
           if (ctx.cancelled()) return {};
           return [serial, st](Session& s) {
             if (!s.beyond || s.beyond->serial != serial) return;
             s.beyond->done = true;
             s.report(st);
           };
         },
         jobs::Lane::Search);
  return serial;
}

void Session::stop_search_beyond() {
  ++searches_;
  beyond.reset();
  if (runner_) runner_->cancel(jobs::Topic::Search);
}

bool Session::messages_loading() const {
  const std::pair<std::size_t, std::size_t> now{history_loads, commits.size()};
  return messages_asked_ == now && !(full_messages && full_messages->load == now.first && full_messages->rows == now.second);
}

}  // namespace varnel
