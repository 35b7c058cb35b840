#pragma once

// A small tag table for the tests only; the real one travels with the tagger model.
namespace tesvani::nn::test {

inline constexpr const char* TAG_VOCABULARY =
    "tag_id,name,zh,category,count\r\n"
    "9999999,general,通用,9,0\r\n"
    "9999998,sensitive,敏感,9,0\r\n"
    "9999997,questionable,存疑,9,0\r\n"
    "9999996,explicit,露骨,9,0\r\n"
    "470575,1girl,1女孩,0,5113288\r\n"
    "212816,solo,单人,0,4253220\r\n"
    "612924,\"\"\"quoted\"\", tag\",\"引号\"\"标签\"\"\",0,12\r\n"
    "877311,blue_sky,蓝天,0,500\r\n"
    "1234,some_character,某角色,4,10\r\n"
    "877312,sky,天空,0,400\r\n";

}  // namespace tesvani::nn::test
