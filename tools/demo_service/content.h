#pragma once
// What the demo service publishes: its designers, its channels with their news stories, and the
// stories that later items take up. Plain data; feeds.h turns it into the program's records.

#include <array>
#include <span>
#include <string_view>

#include "demo_service/scene.h"

namespace zarivo::demo {

struct Story {
  std::string_view slug;  // its news page is "/news/<slug>"
  std::string_view news_title;
  std::string_view news_content;
  std::string_view news_codes;  // empty: none
  std::string_view image_title;
  std::string_view scene;  // what the picture shows, in English
};

struct Designer {
  std::string_view name;
  std::string_view style;          // in Chinese, for the picture's title
  std::string_view style_english;  // for the picture's text
};

struct Channel {
  std::string_view id;
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::string_view group;   // the catalogue group it is listed in
  std::string_view source;  // the catalogue source it is listed under
  Theme theme;
  bool vip;
  std::array<int, 4> designers;  // indices into designers(); the first leads the channel
  std::array<Story, 4> stories;  // the first twelve items draw these, three designers each
};

struct Group {
  std::string_view name;
  std::string_view description;
};

std::span<const Designer> designers();
std::span<const Channel> channels();
std::span<const Group> groups();
// Items after the first twelve of every channel take these up in turn, so one breaking story is
// drawn by several channels' designers.
std::span<const Story> later_stories();

const Channel* find_channel(std::string_view id);
const Story* find_story(std::string_view slug);
// The channel's position in channels().
size_t channel_index(const Channel& channel);

}  // namespace zarivo::demo
