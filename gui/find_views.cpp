// Finding things in the history: the search field and the file-history chip above the list, the
// menu of a commit row, the menu of a file row, and the blame view in the central area.

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include "gui/app.h"
#include "gui/text_view.h"
#include "panel_kit/accent.h"
#include "panel_kit/fonts.h"

namespace varnel {

namespace {

bool key_pressed(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false); }

// The new path of a displayed "old → new" rename, or the path itself.
std::string new_path(const std::string& label) {
  static constexpr std::string_view kArrow = " \xE2\x86\x92 ";  // " → "
  const auto at = label.rfind(kArrow);
  return at == std::string::npos ? label : label.substr(at + kArrow.size());
}

// Whether the search runs over whole messages now: asked for, and read for the history listed.
bool in_messages(const GitApp& app) { return app.find.messages && app.find.search.has_messages(); }

// The search is rebuilt for each history the session loads (and as a history being walked grows),
// and re-run with the text typed. Whole messages are read on the worker once asked for; the query
// runs again when they arrive, over summaries and authors until then.
void keep_index(GitApp& app) {
  GitApp::Find& f = app.find;
  Session& s = app.session;
  if (f.indexed_load != s.history_loads || f.indexed_rows != s.commits.size()) {
    f.indexed_load = s.history_loads;
    f.indexed_rows = s.commits.size();
    f.search.index(s.commits);
    f.search.update(f.text, false);
  }
  if (!f.messages || f.search.has_messages()) return;
  const auto& m = s.full_messages;
  if (m && m->load == s.history_loads && m->rows == s.commits.size()) {
    if (!m->folded) {
      f.messages = false;  // unreadable: the message line says why
      return;
    }
    f.search.set_messages(m->folded);
    f.search.update(f.text, true);
    return;
  }
  s.load_messages();
}

// The commits below the listed rows are searched by the session's walk, asked for again whenever
// the query, the mode or the loaded history changes; what it finds joins the search as it comes.
// Rows added to the same history (walking on) keep the walk: the search drops what gets listed.
void keep_beyond(GitApp& app) {
  GitApp::Find& f = app.find;
  Session& s = app.session;
  const GitApp::Find::Asked now{f.text, f.messages, s.history_loads};
  if (f.beyond_asked != now) {
    f.beyond_asked = now;
    f.search.clear_beyond();
    f.beyond_taken = 0;
    f.beyond_serial = s.search_beyond(f.text, f.messages);
  }
  if (!s.beyond || s.beyond->serial != f.beyond_serial) return;
  const std::vector<Oid>& found = s.beyond->found;
  if (f.beyond_taken >= found.size()) return;
  f.search.add_beyond(std::span<const Oid>(found).subspan(f.beyond_taken));
  f.beyond_taken = found.size();
}

void stop_beyond(GitApp& app) {
  if (!app.find.beyond_asked) return;
  app.find.beyond_asked.reset();
  app.find.search.clear_beyond();
  app.session.stop_search_beyond();
}

bool searching_beyond(const GitApp& app) {
  const auto& b = app.session.beyond;
  return b && b->serial == app.find.beyond_serial && !b->done;
}

}  // namespace

std::string find_count_text(const GitApp& app) {
  const search::Search& search = app.find.search;
  const std::size_t total = search.total();
  // Until the messages are read the matches are those of summaries and authors, and say so; while
  // older commits are still walked, the count is what was found so far.
  std::string then;
  if (app.find.messages && !search.has_messages()) then += ", messages loading\xE2\x80\xA6";
  if (!app.find.text.empty() && searching_beyond(app)) then += ", searching older commits\xE2\x80\xA6";
  if (app.find.text.empty()) return then.empty() ? then : then.substr(2);
  if (total == 0) return "no matches" + then;
  const auto& matches = search.matches();
  if (const auto* sel = app.session.selection ? app.session.selection->as_commit() : nullptr) {
    const auto it = std::lower_bound(matches.begin(), matches.end(), sel->index);
    if (it != matches.end() && *it == sel->index)
      return std::to_string(it - matches.begin() + 1) + " of " + std::to_string(total) + then;
  }
  return std::to_string(total) + (total == 1 ? " match" : " matches") + then;
}

namespace {

// The chip naming a file's history, and the way back to the whole history.
void limit_chip(GitApp& app, RequestSlot& slot) {
  const Session& s = app.session;
  if (!s.file_history() || s.paths.empty()) return;
  const std::string label = "history of " + s.paths.list().front();
  ImFont* font = view::font_or_current(fonts().chip);
  const float size = view::drawn_size(font);
  const ImVec2 text = font->CalcTextSizeA(size, FLT_MAX, 0.0f, label.data(), label.data() + label.size());
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const float h = ImGui::GetFrameHeight();
  const ImVec2 b(a.x + text.x + 12.0f, a.y + h);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(ImVec2(a.x, a.y + 2.0f), ImVec2(b.x, b.y - 2.0f), IM_COL32(255, 209, 84, 90), 3.0f);
  dl->AddText(font, size, ImVec2(a.x + 6.0f, a.y + (h - text.y) * 0.5f), accent::strong_text(), label.data(),
              label.data() + label.size());
  ImGui::Dummy(ImVec2(b.x - a.x, h));
  app.probe.record("history.limit");
  ImGui::SameLine();
  if (view::small_button("Full history")) slot = Action{Action::LimitHistory{}};
  app.probe.record("history.full");
}

}  // namespace

bool find_match(const GitApp& app, std::size_t index) {
  return app.find.open && !app.find.text.empty() && app.find.search.is_match(index);
}

std::optional<Selection> find_bar(GitApp& app, RequestSlot& slot) {
  limit_chip(app, slot);
  GitApp::Find& f = app.find;
  if (!f.open) {
    stop_beyond(app);
    return std::nullopt;
  }
  keep_index(app);
  keep_beyond(app);

  std::optional<Selection> chosen;
  const ImGuiID id = ImGui::GetID("##find");
  const bool refocus = f.focus;
  if (f.focus) {
    ImGui::SetKeyboardFocusHere();
    f.focus = false;
  }
  // Room for the toggle and the count as it reads now (longer while messages load), and never less
  // than a count with older commits being searched: the field keeps its width as the walk starts
  // and ends, keystroke after keystroke.
  std::string count = find_count_text(app);
  const float widest = std::max(ImGui::CalcTextSize("00000 of 00000, searching older commits\xE2\x80\xA6").x,
                                ImGui::CalcTextSize(count.c_str()).x);
  const float controls = ImGui::CalcTextSize("messages").x + widest + ImGui::GetFrameHeight() * 3.0f;
  ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - controls, 80.0f));
  const bool edited = ImGui::InputTextWithHint("##find", "search summary, author or id", &f.text);
  app.probe.record("find.field");
  if (refocus) {
    // Focusing from code selects the whole text; after Enter the user goes on typing at the end.
    if (ImGuiInputTextState* st = ImGui::GetInputTextState(id)) {
      st->ClearSelection();
      st->Stb.cursor = st->CurLenW;
    }
  }
  if (edited) {
    f.search.update(f.text, in_messages(app));
    keep_beyond(app);  // the older commits are walked for the new text
  }
  if (ImGui::IsItemDeactivated()) {
    if (key_pressed(ImGuiKey_Escape)) {
      f.open = false;
      stop_beyond(app);
    } else if (key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_KeyPadEnter)) {
      std::optional<std::size_t> from;
      if (const auto* sel = app.session.selection ? app.session.selection->as_commit() : nullptr) from = sel->index;
      const auto to = ImGui::GetIO().KeyShift ? f.search.previous_in_history(from) : f.search.next_in_history(from);
      if (to) {
        if (const std::size_t* row = std::get_if<std::size_t>(&*to))
          chosen = Selection::commit(*row);
        else  // below the listed rows: walked to as a blamed line's commit is
          slot = Action{Action::SelectCommit{std::get<Oid>(*to)}};
      }
      f.focus = true;  // Enter ends the edit; the field keeps the keyboard for the next Enter
    }
  }
  ImGui::SameLine();
  if (ImGui::Checkbox("messages", &f.messages)) {
    keep_index(app);  // asks for the messages when they are not read yet
    f.search.update(f.text, in_messages(app));
    keep_beyond(app);
  }
  app.probe.record("find.messages");
  ImGui::SameLine();
  count = find_count_text(app);  // the typing or the toggle may have changed it
  ImGui::AlignTextToFramePadding();
  ImGui::PushStyleColor(ImGuiCol_Text, accent::weak_text());
  ImGui::TextUnformatted(count.data(), count.data() + count.size());
  ImGui::PopStyleColor();
  app.probe.record("find.count");
  // For the end-to-end scripts, which read names only: the count and whether older commits are
  // still being searched.
  app.probe.record("find.count.total.", f.search.total());
  if (searching_beyond(app)) app.probe.record("find.count.searching");
  return chosen;
}

void commit_menu(GitApp& app, RequestSlot& slot) {
  constexpr const char* kMenu = "##commit-menu";
  if (app.menu_requested) {
    ImGui::OpenPopup(kMenu);
    app.menu_requested = false;
  }
  if (!ImGui::BeginPopup(kMenu)) {
    app.menu_commit.reset();
    return;
  }
  if (!app.menu_commit) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  const Oid id = *app.menu_commit;
  using Kind = Action::OnCommit::Kind;
  auto request = [&](Kind kind, std::string name = {}, std::string annotation = {}) {
    slot = Action{Action::OnCommit{kind, id, std::move(name), std::move(annotation)}};
    ImGui::CloseCurrentPopup();
  };
  const std::string hex = id.hex();
  ImGui::PushStyleColor(ImGuiCol_Text, accent::weak_text());
  ImGui::TextUnformatted(hex.data(), hex.data() + hex.size());
  ImGui::PopStyleColor();
  ImGui::Separator();
  if (ImGui::MenuItem("Copy id")) {
    ImGui::SetClipboardText(hex.c_str());
    app.session.message = "copied " + hex;
  }
  app.probe.record("menu.copy");
  if (app.session.workdir) {
    // Names are typed in place; Enter creates.
    constexpr float kField = 240.0f;
    ImGui::SetNextItemWidth(kField);
    if (ImGui::InputTextWithHint("##branch-here", "new branch here", &app.menu_branch,
                                 ImGuiInputTextFlags_EnterReturnsTrue))
      request(Kind::Branch, app.menu_branch);
    app.probe.record("menu.branch");
    ImGui::SetNextItemWidth(kField);
    const bool tag = ImGui::InputTextWithHint("##tag-here", "new tag here", &app.menu_tag,
                                              ImGuiInputTextFlags_EnterReturnsTrue);
    app.probe.record("menu.tag");
    ImGui::SetNextItemWidth(kField);
    const bool annotated = ImGui::InputTextWithHint("##tag-message", "tag message (annotated)", &app.menu_annotation,
                                                    ImGuiInputTextFlags_EnterReturnsTrue);
    app.probe.record("menu.annotation");
    if (tag || annotated) request(Kind::Tag, app.menu_tag, app.menu_annotation);
    ImGui::Separator();
    if (ImGui::MenuItem("Check out (detached)")) request(Kind::Checkout);
    app.probe.record("menu.checkout");
    if (ImGui::MenuItem("Cherry-pick")) request(Kind::CherryPick);
    app.probe.record("menu.cherry_pick");
    if (ImGui::MenuItem("Revert")) request(Kind::Revert);
    app.probe.record("menu.revert");
  }
  ImGui::EndPopup();
}

void file_menu(GitApp& app, const std::string& path, const std::optional<Oid>& at, bool can_blame, RequestSlot& slot) {
  if (!ImGui::BeginPopupContextItem("##file-menu")) return;
  const std::string file = new_path(path);
  if (ImGui::MenuItem("History of this file")) slot = Action{Action::LimitHistory{file}};
  app.probe.record("menu.file_history");
  if (ImGui::MenuItem("Blame", nullptr, false, can_blame && app.session.workdir.has_value()))
    slot = Action{Action::ShowBlame{file, at}};
  app.probe.record("menu.blame");
  ImGui::EndPopup();
}

void blame_view(GitApp& app, RequestSlot& slot) {
  const Session::Blamed& shown = *app.session.blamed;
  const std::string title =
      "blame of " + shown.path + (shown.at ? " at " + shown.at->short_hex() : std::string(" in the work tree"));
  ImGui::PushStyleColor(ImGuiCol_Text, view::legible(view::kYellow));
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(title.data(), title.data() + title.size());
  ImGui::PopStyleColor();
  ImGui::SameLine();
  bool close = view::small_button("Close");
  app.probe.record("blame.close");
  if (!shown.blame) {
    // git is still at it: the view is there at once and fills when the answer comes.
    view::space(8.0f);
    view::note_text(Session::blaming(shown.path));
    app.probe.record("blame.loading");
    if (close) app.session.close_blame();
    return;
  }
  const Blame& b = *shown.blame;

  // Age colours run from the oldest commit of this file (cool) to the newest (warm).
  std::int64_t oldest = INT64_MAX, newest = INT64_MIN;
  for (const BlameCommit& c : b.commits) {
    oldest = std::min(oldest, c.time);
    newest = std::max(newest, c.time);
  }
  auto age_colour = [&](std::int64_t t) {
    const float k = newest > oldest ? static_cast<float>(t - oldest) / static_cast<float>(newest - oldest) : 1.0f;
    const auto mix = [k](int a, int z) { return static_cast<int>(std::lround(a + (z - a) * k)); };
    return IM_COL32(mix(92, 255), mix(157, 166), mix(255, 87), 255);
  };

  if (ImGui::BeginChild("##blame", ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_HorizontalScrollbar)) {
    const ImVec2 pos = ImGui::GetWindowPos();
    app.probe.set("blame.view", Area{pos, ImVec2(pos.x + ImGui::GetWindowWidth(), pos.y + ImGui::GetWindowHeight())});
    ImFont* mono = view::font_or_current(fonts().mono);
    ImGui::PushFont(mono);
    const float line_h = ImGui::GetTextLineHeight();
    const float gutter = ImGui::CalcTextSize("00000000  ").x + 190.0f;
    const float number_w = ImGui::CalcTextSize(std::to_string(b.lines.size()).c_str()).x + 12.0f;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0.0f));
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(b.lines.size()), line_h);
    while (clipper.Step()) {
      for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
        const auto i = static_cast<std::size_t>(row);
        const BlameLine& l = b.lines[i];
        const BlameCommit& c = b.commits[l.commit];
        const ImVec2 a = ImGui::GetCursorScreenPos();
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->AddRectFilled(a, ImVec2(a.x + 4.0f, a.y + line_h), age_colour(c.time));
        ImGui::PushID(row);
        ImGui::SetCursorScreenPos(ImVec2(a.x + 8.0f, a.y));
        // The commit is named on the first line of its group; any line of the group selects it.
        std::string who;
        if (b.starts_group(i)) who = c.id.short_hex() + "  " + c.author + "  " + c.date;
        ImGui::PushStyleColor(ImGuiCol_Text, accent::weak_text());  // the tooltip's text
        const bool uncommitted = c.id == Oid{};
        if (ImGui::Selectable("##who", false, 0, ImVec2(gutter - 8.0f, line_h)) && !uncommitted)
          slot = Action{Action::SelectCommit{c.id}};
        if (ImGui::IsItemHovered() && !c.summary.empty()) ImGui::SetTooltip("%s", c.summary.c_str());
        app.probe.record("blame.line.", i);
        ImGui::PopStyleColor();
        if (!who.empty()) {
          const view::Fit fit = view::fit_text(mono, who, gutter - 16.0f);
          view::draw_fitted(dl, mono, ImVec2(a.x + 8.0f, a.y), accent::weak_text(), who, fit);
        }
        const std::string number = std::to_string(i + 1);
        dl->AddText(ImVec2(a.x + gutter + number_w - 6.0f - ImGui::CalcTextSize(number.c_str()).x, a.y),
                    accent::weak_text(), number.c_str());
        std::string_view text = b.line_text(i);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        ImGui::SetCursorScreenPos(ImVec2(a.x + gutter + number_w, a.y));
        ImGui::TextUnformatted(text.data(), text.data() + text.size());
        ImGui::PopID();
      }
    }
    ImGui::PopStyleVar();
    ImGui::PopFont();
  }
  ImGui::EndChild();
  if (close) app.session.close_blame();
}

}  // namespace varnel
