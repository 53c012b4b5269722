// The history panel: the working-tree rows on top and the commit list with its lane graph below.
// Each commit row is painted straight onto the draw list from its own Row, so rows never look at
// their neighbours, and only the rows in view are laid out: the scroll area's content height comes
// from the row count alone.

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "core/text.h"
#include "gui/app.h"
#include "gui/history_view.h"
#include "gui/text_view.h"
#include "panel_kit/accent.h"
#include "panel_kit/fonts.h"

namespace varnel {

namespace {

using namespace history_view;

constexpr float kNodeRadius = 4.0f;
constexpr float kLineWidth = 1.5f;
constexpr float kHighlightRounding = 2.0f;
constexpr float kChipRounding = 3.0f;
constexpr float kChipMarginX = 4.0f;
constexpr float kChipMarginY = 1.0f;
constexpr float kChipGap = 4.0f;
constexpr float kRightMargin = 8.0f;
constexpr float kHashGap = 12.0f;
constexpr float kSummaryGap = 8.0f;
constexpr float kWorkingNodeX = 7.0f;
constexpr float kWorkingTextX = 28.0f;
constexpr ImU32 kMatchFill = IM_COL32(255, 209, 84, 56);  // a search match: faint yellow

constexpr ImU32 kPalette[8] = {
    view::rgb(92, 157, 255),  view::rgb(109, 212, 126), view::rgb(255, 166, 87), view::rgb(212, 126, 255),
    view::rgb(255, 209, 84),  view::rgb(79, 214, 210),  view::rgb(255, 126, 154), view::rgb(158, 167, 179),
};

void fill_highlight(ImDrawList* dl, ImVec2 a, ImVec2 b, bool selected, bool hovered) {
  if (selected) {
    dl->AddRectFilled(a, b, ImGui::GetColorU32(ImGuiCol_Header), kHighlightRounding);
  } else if (hovered) {
    dl->AddRectFilled(a, b, ImGui::GetColorU32(ImGuiCol_HeaderHovered), kHighlightRounding);
  }
}

// One row for a non-empty side of the working tree; true when clicked.
bool working_row(GitApp& app, Side side) {
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const ImVec2 top_left = ImGui::GetCursorScreenPos();
  ImGui::PushID(view::side_word(side));
  const bool clicked = ImGui::InvisibleButton("##side", ImVec2(width, kRowHeight));
  ImGui::PopID();
  app.probe.record("history.side.", view::side_word(side));
  if (!ImGui::IsItemVisible()) return clicked;

  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float left = top_left.x;
  const float top = top_left.y;
  const float bottom = top + kRowHeight;
  const float cy = top + kRowHeight * 0.5f;
  const auto* sel = app.session.selection ? app.session.selection->as_side() : nullptr;
  fill_highlight(dl, top_left, ImVec2(left + width, bottom), sel && sel->side == side, ImGui::IsItemHovered());

  const ImU32 colour = view::legible(view::side_colour(side));
  dl->AddCircle(ImVec2(left + kWorkingNodeX, cy), kNodeRadius, colour, 0, kLineWidth);
  dl->AddLine(ImVec2(left + kWorkingNodeX, cy), ImVec2(left + kWorkingNodeX, bottom), colour, kLineWidth);

  const std::string text = working_row_text(side, app.session.changes.of(side).size());
  ImFont* font = view::font_or_current(fonts().row);
  const float size = view::drawn_size(font);
  dl->AddText(font, size, ImVec2(left + kWorkingTextX, cy - size * 0.5f), colour, text.data(),
              text.data() + text.size());
  return clicked;
}

// The working rows stand on the commit HEAD is on, which is not always the first row (a detached
// HEAD on an older commit, a branch behind others): continue their line from the top of the list
// to HEAD's node while that row is in view or below it.
void head_link(GitApp& app, ImVec2 list_pos, float scroll) {
  const Session& s = app.session;
  const auto working = s.working_rows();
  if (working.empty() || !s.head_index || *s.head_index >= s.commits.size()) return;
  const Row& r = s.commits[*s.head_index].row;
  const float node_y = list_pos.y + kRowHeight * (static_cast<float>(*s.head_index) + 0.5f) - scroll;
  if (node_y < list_pos.y) return;
  const float left = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMin().x;
  const ImVec2 from(left + kWorkingNodeX, list_pos.y);
  const ImVec2 to(left + (static_cast<float>(std::min(r.lane, kNodeLaneLimit)) + 0.5f) * kLanePitch, node_y);
  ImGui::GetWindowDrawList()->AddLine(from, to, view::legible(view::side_colour(working.back())), kLineWidth);
  app.probe.set("history.head_link", Area{from, to});
}

}  // namespace

namespace history_view {

ImU32 lane_colour(std::uint32_t lane) { return kPalette[lane % 8]; }

ImU32 chip_colour(std::uint32_t lane) {
  // The lane colour at 35 % opacity. Dear ImGui blends with straight (not premultiplied) alpha,
  // so the channels stay as they are and only the alpha carries the 0.35.
  const ImU32 c = lane_colour(lane);
  const auto alpha = static_cast<ImU32>(std::floor(static_cast<double>((c >> IM_COL32_A_SHIFT) & 0xFFu) * 0.35 + 0.5));
  return (c & ~IM_COL32_A_MASK) | alpha << IM_COL32_A_SHIFT;
}

RowRange rows_in_view(float a, float b, std::size_t n) {
  std::size_t first = static_cast<std::size_t>(std::max(0.0f, std::floor(a / kRowHeight)));
  std::size_t end = static_cast<std::size_t>(std::max(0.0f, std::ceil(b / kRowHeight))) + 1;
  if (end > n) {
    const std::size_t length = end > first ? end - first : 0;
    end = n;
    first = n > length ? n - length : 0;
  }
  return {std::min(first, end), end};
}

std::string working_row_text(Side side, std::size_t count) {
  const char* label = side == Side::Staged     ? "Staged for commit"
                      : side == Side::Unstaged ? "Uncommitted changes"
                                               : "Conflicts";
  return std::string(label) + " \xE2\x80\x94 " + counted(count, "file", "files");  // U+2014
}

}  // namespace history_view

bool commit_row(GitApp& app, std::size_t index) {
  const Commit& c = app.session.commits[index];
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const ImVec2 top_left = ImGui::GetCursorScreenPos();
  ImGui::PushID(static_cast<int>(index));
  const bool clicked = ImGui::InvisibleButton("##commit", ImVec2(width, kRowHeight));
  ImGui::PopID();
  if (!ImGui::IsItemVisible()) return clicked;
  const bool hovered = ImGui::IsItemHovered();
  if (ImGui::IsItemClicked(ImGuiMouseButton_Right)) {
    app.menu_commit = c.id;
    app.menu_requested = true;
    app.menu_branch.clear();
    app.menu_tag.clear();
    app.menu_annotation.clear();
  }
  app.probe.record("history.commit.", index);
  if (app.probe.enabled && app.session.selection == Selection::commit(index)) app.probe.record("history.selected.", index);
  app.probe.count_row();

  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float left = top_left.x;
  const float right = left + width;
  const float top = top_left.y;
  const float bottom = top + kRowHeight;
  const float cy = top + kRowHeight * 0.5f;
  auto x = [left](std::uint32_t lane) { return left + (static_cast<float>(lane) + 0.5f) * kLanePitch; };

  const auto* sel = app.session.selection ? app.session.selection->as_commit() : nullptr;
  const bool selected = sel && sel->index == index;
  if (!selected && find_match(app, index)) dl->AddRectFilled(top_left, ImVec2(right, bottom), kMatchFill, kHighlightRounding);
  fill_highlight(dl, top_left, ImVec2(right, bottom), selected, hovered);

  // Graph: straight lanes, the edges into and out of the node, then the node over their ends.
  const Row& r = c.row;
  for (const LaneRun& run : r.passing_runs) {
    if (run.first >= kDrawnLanes) break;  // runs ascend; a busy history has hundreds beyond
    const std::uint32_t end = std::min<std::uint32_t>(run.first + run.count, kDrawnLanes);
    for (std::uint32_t l = run.first; l < end; ++l)
      dl->AddLine(ImVec2(x(l), top), ImVec2(x(l), bottom), lane_colour(l), kLineWidth);
  }
  const std::uint32_t node_lane = std::min(r.lane, kNodeLaneLimit);
  const ImVec2 node(x(node_lane), cy);
  for (std::uint32_t l : r.incoming())
    if (l < kDrawnLanes) dl->AddLine(ImVec2(x(l), top), node, lane_colour(l), kLineWidth);
  for (std::uint32_t l : r.outgoing)
    if (l < kDrawnLanes) dl->AddLine(node, ImVec2(x(l), bottom), lane_colour(l), kLineWidth);
  dl->AddCircleFilled(node, kNodeRadius, lane_colour(node_lane));

  // Reference chips, tinted with the commit's own lane (not the clamped node lane).
  float tx = left + kLanePitch * static_cast<float>(std::min(r.width, kDrawnLanes)) + kLanePitch;
  ImFont* chip_font = view::font_or_current(fonts().chip);
  const ImU32 strong = accent::strong_text();
  const ImU32 weak = accent::weak_text();
  const float chip_size = view::drawn_size(chip_font);
  std::size_t chip = 0;
  // A detached HEAD has no branch chip to show where the work tree stands: mark its commit.
  static const std::string kHead = "HEAD";
  const bool detached_here = app.session.detached && app.session.head_index == index;
  for (std::size_t k = detached_here ? 0 : 1; k <= c.refs.size(); ++k) {
    const std::string& name = k == 0 ? kHead : c.refs[k - 1];
    const ImVec2 size = chip_font->CalcTextSizeA(chip_size, FLT_MAX, 0.0f, name.data(), name.data() + name.size());
    const ImVec2 a(tx, cy - size.y * 0.5f - kChipMarginY);
    const ImVec2 b(a.x + size.x + 2 * kChipMarginX, a.y + size.y + 2 * kChipMarginY);
    dl->AddRectFilled(a, b, chip_colour(r.lane), kChipRounding);
    // The chip's left margin holds nothing but its fill: scripts read the shown colour there.
    app.probe.set_named(Area{a, ImVec2(a.x + kChipMarginX, b.y)}, "history.chip_margin.", index, ".", chip);
    dl->AddText(chip_font, chip_size, ImVec2(tx + kChipMarginX, cy - size.y * 0.5f), strong,
                name.data(), name.data() + name.size());
    if (k == 0) app.probe.set("history.head_chip", Area{a, b});
    tx = b.x + kChipGap;
    ++chip;
  }

  // Author and date against the right edge, the hash left of them, the summary in what is left.
  ImFont* row_font = view::font_or_current(fonts().row);
  ImFont* hash_font = view::font_or_current(fonts().hash);
  const float row_size = view::drawn_size(row_font);
  const float hash_size = view::drawn_size(hash_font);
  const std::string who = c.author + "  " + c.date;
  const float who_w = view::text_width(row_font, who);
  const float a = right - kRightMargin - who_w;
  dl->AddText(row_font, row_size, ImVec2(a, cy - row_size * 0.5f), weak, who.data(), who.data() + who.size());
  const std::string hash = c.id.short_hex();
  const float hash_w = view::text_width(hash_font, hash);
  const float hx = a - kHashGap - hash_w;
  dl->AddText(hash_font, hash_size, ImVec2(hx, cy - hash_size * 0.5f), weak, hash.data(), hash.data() + hash.size());

  const view::Fit fit = view::fit_text(row_font, c.summary, std::max(hx - tx - kSummaryGap, 0.0f));
  view::draw_fitted(dl, row_font, ImVec2(tx, cy - row_size * 0.5f), accent::normal_text(), c.summary, fit);
  if (fit.cut && hovered) {
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(c.summary.data(), c.summary.data() + c.summary.size());
    ImGui::EndTooltip();
  }
  return clicked;
}

std::optional<Selection> history_panel(GitApp& app, RequestSlot& slot) {
  // Enter in the search field selects at once, like a row click, so the list below already scrolls
  // to the match in this frame.
  if (std::optional<Selection> match = find_bar(app, slot)) {
    app.session.select(*match);
    app.history_scroll.reveal = true;
  }
  std::optional<Selection> chosen;

  for (Side side : app.session.working_rows())
    if (working_row(app, side)) chosen = Selection::side(side);

  // The commit list: an 18-point pitch with no spacing, so consecutive rows join into one graph.
  const std::size_t n = app.session.commits.size();
  ImGui::SetNextWindowContentSize(ImVec2(0.0f, kRowHeight * static_cast<float>(n)));
  if (const auto* sel = app.session.selection ? app.session.selection->as_commit() : nullptr)
    app.history_scroll.bring_into_view(sel->index);
  app.history_scroll.reveal = false;  // a working row is above the list and always in view
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0.0f));
  if (ImGui::BeginChild("##commits", ImVec2(0.0f, 0.0f), false)) {
    const ImVec2 pos = ImGui::GetWindowPos();
    app.probe.set("history.list", Area{pos, ImVec2(pos.x + ImGui::GetWindowWidth(), pos.y + ImGui::GetWindowHeight())});
    const float a = ImGui::GetScrollY();
    const float b = a + ImGui::GetWindowHeight();
    const RowRange range = rows_in_view(a, b, n);
    if (range.first < range.end) {
      ImGui::SetCursorPosY(kRowHeight * static_cast<float>(range.first));
      for (std::size_t i = range.first; i < range.end; ++i)
        if (commit_row(app, i)) chosen = Selection::commit(i);
    }
    // The last row is in view and older commits are left: they are walked and appended.
    if (n > 0 && range.end == n && app.session.more_below() && !slot) slot = Action{Action::LoadMore{}};
    head_link(app, pos, a);
    commit_menu(app, slot);
    app.history_scroll.remember(0.0f, kRowHeight);
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
  return chosen;
}

}  // namespace varnel
