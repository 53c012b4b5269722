// Font loading: DejaVu Sans (regular and oblique) and DejaVu Sans Mono through fontconfig, each
// size baked into the atlas at the display's pixel density so text stays sharp on high-DPI
// screens. fontconfig always answers with *some* font, so the family it returned is checked.

#include "panel_kit/fonts.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>

#include "panel_kit/accent.h"

namespace varnel {
namespace {

// Latin with its extensions, Greek, Cyrillic, the punctuation, arrows, operators and shapes the
// interface draws (— → − ● …), currency signs, and U+FFFD for undecodable bytes (it also becomes
// the atlas fallback glyph). ImWchar is 16 bits wide here, so nothing above U+FFFF fits.
const ImWchar kRanges[] = {
    0x0020, 0x024F,  // Basic Latin, Latin-1, Latin Extended-A and -B
    0x0370, 0x03FF,  // Greek and Coptic
    0x0400, 0x052F,  // Cyrillic and its supplement
    0x1E00, 0x1EFF,  // Latin Extended Additional
    0x2000, 0x206F,  // General Punctuation
    0x20A0, 0x20CF,  // Currency Symbols
    0x2190, 0x21FF,  // Arrows
    0x2200, 0x22FF,  // Mathematical Operators
    0x25A0, 0x25FF,  // Geometric Shapes
    0xFFFD, 0xFFFD,  // Replacement Character
    0,
};

struct Match {
  std::string file, family, style;
};

Match find_font(const char* pattern) {
  Match out;
  FcConfig* cfg = FcInitLoadConfigAndFonts();
  if (!cfg) return out;
  FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(pattern));
  if (pat) {
    FcConfigSubstitute(cfg, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult r;
    FcPattern* m = FcFontMatch(cfg, pat, &r);
    if (m) {
      FcChar8* s = nullptr;
      if (FcPatternGetString(m, FC_FILE, 0, &s) == FcResultMatch) out.file = reinterpret_cast<const char*>(s);
      if (FcPatternGetString(m, FC_FAMILY, 0, &s) == FcResultMatch) out.family = reinterpret_cast<const char*>(s);
      if (FcPatternGetString(m, FC_STYLE, 0, &s) == FcResultMatch) out.style = reinterpret_cast<const char*>(s);
      FcPatternDestroy(m);
    }
    FcPatternDestroy(pat);
  }
  FcConfigDestroy(cfg);
  return out;
}

std::map<const ImFontAtlas*, Fonts>& registry() {
  static std::map<const ImFontAtlas*, Fonts> r;
  return r;
}

}  // namespace

std::optional<std::string> load_fonts(ImGuiIO& io, float scale) {
  if (!(scale > 0.0f)) scale = 1.0f;
  const Match sans = find_font("DejaVu Sans:style=Book");
  const Match mono = find_font("DejaVu Sans Mono:style=Book");
  Match oblique = find_font("DejaVu Sans:style=Oblique");
  if (sans.file.empty() || sans.family != "DejaVu Sans")
    return "DejaVu Sans was not found through fontconfig (install fonts-dejavu-core)";
  if (mono.file.empty() || mono.family != "DejaVu Sans Mono")
    return "DejaVu Sans Mono was not found through fontconfig (install fonts-dejavu-core)";
  // The oblique face is a nicety: without it the quiet notes fall back to the upright face.
  if (oblique.family != "DejaVu Sans" || oblique.style.find("Oblique") == std::string::npos)
    oblique = sans;

  ImFontConfig cfg;
  cfg.OversampleH = 2;
  cfg.OversampleV = 1;
  cfg.PixelSnapH = false;
  ImFontAtlas& atlas = *io.Fonts;
  auto add = [&](const Match& m, float size) {
    return atlas.AddFontFromFileTTF(m.file.c_str(), size * scale, &cfg, kRanges);
  };
  Fonts f;
  // The body font goes first so that it is also the atlas's default font.
  f.body = add(sans, accent::kBodySize);
  f.heading = add(sans, accent::kHeadingSize);
  f.small = add(sans, accent::kSmallSize);
  f.row = add(sans, 13.0f);
  f.chip = add(sans, 11.0f);
  f.mono = add(mono, accent::kMonoSize);
  f.hash = add(mono, 12.0f);
  f.italic = add(oblique, accent::kBodySize);
  for (ImFont* font : {f.body, f.heading, f.small, f.row, f.chip, f.mono, f.hash, f.italic})
    if (!font) return std::string("could not read the DejaVu font files");
  io.FontDefault = f.body;
  // Glyphs are rasterised at `scale` pixels per point and drawn back at one point per unit.
  io.FontGlobalScale = 1.0f / scale;
  registry()[&atlas] = f;
  return std::nullopt;
}

void snap_glyphs_to_pixels(ImDrawData* data, float pixels_per_point) {
  if (!data || !(pixels_per_point > 0.0f)) return;
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
  for (int l = 0; l < data->CmdListsCount; ++l) {
    ImDrawList* list = data->CmdLists[l];
    ImDrawVert* vtx = list->VtxBuffer.Data;
    const ImDrawIdx* idx = list->IdxBuffer.Data;
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback) continue;
      const unsigned end = cmd.IdxOffset + cmd.ElemCount;
      // A glyph is a quad of its own four vertices, drawn as (a, a+1, a+2) and (a, a+2, a+3), with
      // atlas coordinates; untextured shapes all use the atlas's white pixel.
      for (unsigned i = cmd.IdxOffset; i + 6 <= end; i += 3) {
        const unsigned a = idx[i];
        if (idx[i + 1] != a + 1 || idx[i + 2] != a + 2 || idx[i + 3] != a || idx[i + 4] != a + 2 ||
            idx[i + 5] != a + 3)
          continue;
        ImDrawVert* q = vtx + cmd.VtxOffset + a;
        if (cmd.VtxOffset + a + 3 >= static_cast<unsigned>(list->VtxBuffer.Size)) continue;
        bool glyph = true;
        for (int k = 0; k < 4; ++k) glyph = glyph && (q[k].uv.x != white.x || q[k].uv.y != white.y);
        if (!glyph) continue;
        const float top = std::min({q[0].pos.y, q[1].pos.y, q[2].pos.y, q[3].pos.y});
        const float dy = std::round(top * pixels_per_point) / pixels_per_point - top;
        for (int k = 0; k < 4; ++k) q[k].pos.y += dy;
        i += 3;  // the quad's second triangle
      }
    }
  }
}

const Fonts& fonts() {
  static const Fonts none;
  if (!ImGui::GetCurrentContext()) return none;
  auto it = registry().find(ImGui::GetIO().Fonts);
  return it == registry().end() ? none : it->second;
}

}  // namespace varnel
