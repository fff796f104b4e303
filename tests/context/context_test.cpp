/*
 * Pins the fixed values of the application's configuration and of the context built from it, then
 * tests how icons are chosen and decoded. The context takes its product name from the
 * configuration, so the two are compared with each other. Icons are checked as RGBA buffers, four
 * bytes per pixel.
 */
#include "context/app_context.h"

#include <gtest/gtest.h>

#include "context/config.h"

namespace {

TEST(Config, HoldsTheProgramsValuesAndExactlyTwoPlugins) {
  const qn::AppConfig config = qn::make_app_config();
  EXPECT_EQ(config.product_name, "QN VARNOLT");
  EXPECT_EQ(config.product_name.size(), 10u);
  EXPECT_EQ(config.version, "0.2.5");
  EXPECT_EQ(config.identifier, "com.varnolt.qn.desktop");
  // Stops here on a wrong count, since the next lines index both entries.
  ASSERT_EQ(config.plugins.size(), 2u);
  EXPECT_EQ(config.plugins[0].first, "deep-link");
  EXPECT_EQ(config.plugins[1].first, "updater");
  // Comparing the compact dump fixes the whole value, so an extra key would fail too.
  EXPECT_EQ(config.plugin("deep-link")->dump(), R"({"desktop":{"schemes":["qnvarnolt"]}})");
  const nlohmann::json& updater = *config.plugin("updater");
  EXPECT_EQ(updater.size(), 3u);
  EXPECT_EQ(updater["windows"].dump(), R"({"installMode":"passive"})");
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  EXPECT_TRUE(updater["endpoints"][0].get<std::string>().ends_with("/desktop/releases/channel-v1.json"));
  EXPECT_EQ(qn::updater_pubkey(config)->size(), 152u);
  // An absent plugin gives a null pointer, and names match exactly: a trailing space is enough to
  // miss.
  EXPECT_EQ(config.plugin("window-state"), nullptr);
  EXPECT_EQ(config.plugin("updater "), nullptr);
}

TEST(Context, CarriesPackageInfoIconAndNothingElse) {
  const qn::AppContext ctx = qn::build_app_context({});
  EXPECT_EQ(ctx.package.name, ctx.config.product_name);
  EXPECT_EQ(ctx.package.version.to_string(), "0.2.5");
  EXPECT_EQ(ctx.package.authors, "VARNOLT");
  EXPECT_EQ(ctx.package.description.size(), 59u);
  EXPECT_TRUE(ctx.package.description.starts_with("QN VARNOLT"));
  EXPECT_EQ(ctx.package.build_name, "qn-varnolt-desktop");
  // Optional parts stay unset; only the default window icon is filled in.
  EXPECT_FALSE(ctx.app_icon);
  EXPECT_FALSE(ctx.tray_icon);
  EXPECT_FALSE(ctx.global_api_scripts);
  ASSERT_TRUE(ctx.default_window_icon);
  EXPECT_EQ(ctx.default_window_icon->width, 32u);
  EXPECT_EQ(ctx.default_window_icon->height, 32u);
  EXPECT_EQ(ctx.default_window_icon->rgba.size(), 32u * 32u * 4u);
}

TEST(Context, IconSideAndTransparencyRules) {
  // A metric of zero or below falls back to 32, while a positive one such as 48 is used as it is.
  EXPECT_EQ(qn::icon_side_from_metric(0), 32u);
  EXPECT_EQ(qn::icon_side_from_metric(-5), 32u);
  EXPECT_EQ(qn::icon_side_from_metric(48), 48u);
  // Sizes between the group's images are scaled from the next larger one.
  auto icon40 = qn::load_default_window_icon(40);
  ASSERT_TRUE(icon40);
  EXPECT_EQ(icon40->width, 40u);
  // The icon's corners are transparent: its own alpha is kept.
  auto icon = qn::load_default_window_icon(32);
  EXPECT_EQ(icon->rgba[3], 0);
  // The alpha of the pixel at row 16, column 16: (16 * 32 + 16) * 4 + 3 = 2115.
  EXPECT_EQ(icon->rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(Context, APngWithoutAnyAlphaIsOpaqueAndGarbageIsRefused) {
  // 1x1 RGBA PNG with alpha 0 everywhere.
  const unsigned char png[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
      0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x10, 0x50, 0x30, 0x60, 0x00, 0x00, 0x01, 0x05, 0x00, 0x61,
      0xdd, 0xa6, 0xf5, 0xf1, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  auto img = qn::decode_png_icon(png, sizeof png);
  ASSERT_TRUE(img);
  // The colour byte survives; only the alpha is raised, from 0 to 255, as an image with no alpha
  // anywhere would otherwise be invisible.
  EXPECT_EQ(img->rgba[0], 0x10);
  EXPECT_EQ(img->rgba[3], 255);
  // Four bytes are too few even for the 8-byte PNG signature.
  const unsigned char junk[] = {1, 2, 3, 4};
  EXPECT_FALSE(qn::decode_png_icon(junk, sizeof junk));
}

}  // namespace
