// Renders the offline page as the main window would show it and writes a PNG,
// to look at the Persian text's shaping and direction by eye:
//   tests/integration/with_display.sh offline_page_snapshot out.png [title]
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "offline_page.h"
#include "web_view_host.h"

namespace {

struct Shot {
  bool done = false;
  cairo_surface_t* surface = nullptr;
};

void snapshot_cb(GObject* view, GAsyncResult* result, gpointer data) {
  auto* shot = static_cast<Shot*>(data);
  shot->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  shot->done = true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT.png [TITLE]\n", argv[0]);
    return 2;
  }
  const std::string title = argc > 2 ? argv[2] : "اوروِلین";
  tovek::test::PageServer server;
  tovek::test::WebView view(server, {});
  view.load_alternate_html(tovek::shell::build_offline_page(
                               title, "https://app.tovek.example/app/mirel?lang=fa&v=2", -105),
                           "https://app.tovek.example/app/mirel?lang=fa&v=2");
  tovek::test::spin_for(std::chrono::milliseconds(500));
  Shot shot;
  webkit_web_view_get_snapshot(view.view(), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, snapshot_cb, &shot);
  tovek::test::spin_until([&] { return shot.done; });
  if (shot.surface == nullptr) {
    std::fputs("no snapshot\n", stderr);
    return 1;
  }
  const cairo_status_t status = cairo_surface_write_to_png(shot.surface, argv[1]);
  cairo_surface_destroy(shot.surface);
  return status == CAIRO_STATUS_SUCCESS ? 0 : 1;
}
