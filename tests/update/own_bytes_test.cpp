// A board's own bytes decide: which present windows a record's step could
// have left (RecordFitsBoard), what an override keeps (KeepPresentOwnBytes),
// and which backup a restore writes, and how (PlanRestore). The windows are
// built here from the rules of the parts (an erase sets bits, programming
// clears them, a page-write part may leave the page it was writing in any
// state), not from the updater's code.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record/own_bytes.h"
#include "record/record.h"
#include "backup/restore_rule.h"

namespace bbflash {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t Window = 0x20000;
constexpr std::uint32_t Hdcp = 0x1FC00;  // the HDCP area of a 128 KB part

// Every value, different in each 1 KB; `seed` makes another board's.
Bytes Pattern(unsigned seed) {
  Bytes b(Window);
  for (std::uint32_t i = 0; i < Window; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + (i >> 10) * 13 + seed) & 0xFF);
  return b;
}

// Board B: board A's bytes with other keys in its HDCP area.
Bytes Sibling(const Bytes& a) {
  Bytes b = a;
  for (std::uint32_t k = Hdcp; k < Window; ++k) b[k] = static_cast<std::uint8_t>(a[k] * 5 + 0x33);
  return b;
}

BoardIdentity SerialHdcp() {
  BoardIdentity b;
  b.bus = 1;
  b.vendor_id = 0x5A56;
  b.device_id = 0x0531;
  b.subsystem = 0x00014244;
  b.serial = true;
  b.part_known = true;
  b.part = 11;
  b.size = Window;
  return b;
}

// A record of `step` over [from, to) of `was`, the rest fingerprinted.
RecoveryRecord RecordOf(RecoveryStep step, const Bytes& was, std::uint32_t from, std::uint32_t to,
                        std::vector<OwnedRange> owned = {}) {
  RecoveryRecord r;
  r.board = SerialHdcp();
  r.step = step;
  r.ranges.push_back({from, Bytes(was.begin() + from, was.begin() + to)});
  r.owned = std::move(owned);
  r.fingerprints = WindowFingerprints(r, was.data(), Window);
  return r;
}

void Each(Bytes& w, std::uint32_t from, std::uint32_t to, const std::function<std::uint8_t(std::uint8_t)>& f) {
  for (std::uint32_t k = from; k < to; ++k) w[k] = f(w[k]);
}

TEST(OwnBytes, ARecordFitsOnlyTheStatesItsStepCouldLeave) {
  const Bytes a = Pattern(1);
  const recovery::PartBehaviour opcode{.page_rewrite = 0};
  const recovery::PartBehaviour controller{.page_rewrite = 256};
  const RecoveryRecord probe = RecordOf(RecoveryStep::SerialProbe, a, 0, Window);
  const RecoveryRecord erase = RecordOf(RecoveryStep::SerialErase, a, Hdcp, Window, {{0, 0x10000}});

  struct Case {
    const char* name;
    const RecoveryRecord& record;
    recovery::PartBehaviour part;
    std::function<void(Bytes&)> change;  // from board A as recorded
    bool fits;
  };
  const Case cases[] = {
      {"probe: untouched", probe, opcode, [](Bytes&) {}, true},
      {"probe: cut in the probe, pages programmed toward the complement", probe, opcode,
       [](Bytes& w) { Each(w, 0, 0x8080, [](std::uint8_t v) { return std::uint8_t(v & 0x0F); }); }, true},
      {"probe: cut in its restore, erased and partly reprogrammed", probe, opcode,
       [&](Bytes& w) {
         Each(w, 0, Window, [](std::uint8_t) { return std::uint8_t{0xFF}; });
         std::copy(a.begin() + Hdcp, a.end(), w.begin() + Hdcp);  // the HDCP area first
         std::copy(a.begin(), a.begin() + 0x3000, w.begin());
         Each(w, 0x3000, 0x3080, [](std::uint8_t v) { return std::uint8_t(v | 0x81); });
       },
       true},
      {"probe: another board's intact bytes (the swap)", probe, opcode, [](Bytes& w) { w = Sibling(w); }, false},
      {"probe: cut in its restore's erase (any bits set over the programmed pages)", probe, opcode,
       [](Bytes& w) {
         Each(w, 0, 0x8000, [](std::uint8_t) { return std::uint8_t{0x00}; });
         for (std::uint32_t k = 0; k < Window; ++k) w[k] |= static_cast<std::uint8_t>((k * 0x9E37) >> 5);
       },
       true},
      {"probe: the HDCP area programmed (the probe never writes it)", probe, opcode,
       [](Bytes& w) { Each(w, Hdcp, Window, [](std::uint8_t v) { return std::uint8_t(v & 0xF0); }); }, false},
      {"probe, page-replace part: one page of 256 garbled in the HDCP area", probe, controller,
       [](Bytes& w) { Each(w, Hdcp, Hdcp + 256, [](std::uint8_t v) { return std::uint8_t(~v); }); }, true},
      {"probe, page-replace part: another board's HDCP area", probe, controller, [](Bytes& w) { w = Sibling(w); },
       false},
      {"erase: the HDCP area erased", erase, opcode,
       [](Bytes& w) { Each(w, Hdcp, Window, [](std::uint8_t) { return std::uint8_t{0xFF}; }); }, true},
      {"erase: the image written, the HDCP area partly reprogrammed", erase, opcode,
       [](Bytes& w) {
         Each(w, 0, 0x10000, [](std::uint8_t v) { return std::uint8_t(v ^ 0x55); });
         Each(w, Hdcp + 0x200, Window, [](std::uint8_t) { return std::uint8_t{0xFF}; });
       },
       true},
      {"erase: another board's keys", erase, opcode, [](Bytes& w) { w = Sibling(w); }, false},
      {"erase: a byte outside the record changed", erase, opcode, [](Bytes& w) { w[0x1F000] ^= 1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes now = a;
    c.change(now);
    const recovery::RecordFit fit = recovery::RecordFitsBoard(c.record, now.data(), c.part);
    EXPECT_EQ(fit.fits, c.fits) << fit.differs;
    EXPECT_EQ(fit.differs.empty(), c.fits) << fit.differs;
  }
  // What differs names the HDCP area and its count.
  const recovery::RecordFit swap = recovery::RecordFitsBoard(probe, Sibling(a).data(), controller);
  EXPECT_NE(swap.differs.find("its HDCP area: "), std::string::npos) << swap.differs;
}

// Planted and edited records (a right checksum, the board's identity) are held
// to the same test: bytes that could not have produced what the board holds
// are refused, whatever step the record claims.
TEST(OwnBytes, APlantedRecordWhoseBytesDoNotFitIsRefused) {
  const Bytes board = Pattern(2);
  const Bytes other_keys = Sibling(board);
  for (const RecoveryStep step : {RecoveryStep::SerialErase, RecoveryStep::SerialProbe, RecoveryStep::Restore,
                                  RecoveryStep::PageWrite, RecoveryStep::ByteModeErase}) {
    SCOPED_TRACE(static_cast<int>(step));
    const RecoveryRecord planted = RecordOf(step, other_keys, Hdcp, Window);
    for (const recovery::PartBehaviour part : {recovery::PartBehaviour{0}, recovery::PartBehaviour{256}}) {
      EXPECT_FALSE(recovery::RecordFitsBoard(planted, board.data(), part).fits);
    }
    // The board's own keys in the same record fit.
    EXPECT_TRUE(recovery::RecordFitsBoard(RecordOf(step, board, Hdcp, Window), board.data(), {0}).fits);
  }
}

// --apply-record waives the proof for the bytes the update writes, never for
// a present HDCP area the record's could not have produced.
TEST(OwnBytes, AnOverrideKeepsAPresentHdcpAreaThatDoesNotFit) {
  const Bytes a = Pattern(3);
  const RecoveryRecord probe = RecordOf(RecoveryStep::SerialProbe, a, 0, Window);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    std::uint32_t kept;  // bytes the override leaves as the board holds them
  };
  const Case cases[] = {
      {"another board's keys: kept whole", [](Bytes& w) { w = Sibling(w); }, 0},  // counted below
      {"erased keys: the record's go back", [](Bytes& w) { Each(w, Hdcp, Window, [](std::uint8_t) { return 0xFF; }); },
       0},
      {"its own keys partly reprogrammed: the record's go back",
       [](Bytes& w) { Each(w, Hdcp + 0x100, Window, [](std::uint8_t) { return 0xFF; }); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes now = a;
    c.change(now);
    std::uint32_t kept = 0;
    const RecoveryRecord applied = recovery::KeepPresentOwnBytes(probe, now.data(), &kept);
    Bytes hdcp_applied(applied.ranges[0].bytes.begin() + Hdcp, applied.ranges[0].bytes.end());
    if (std::string(c.name).starts_with("another")) {
      EXPECT_EQ(hdcp_applied, Bytes(now.begin() + Hdcp, now.end()));
      EXPECT_GT(kept, 1000u);
    } else {
      EXPECT_EQ(hdcp_applied, Bytes(a.begin() + Hdcp, a.end()));
      EXPECT_EQ(kept, c.kept);
    }
    // Below the HDCP area (the bytes the update writes) the record's bytes stand.
    EXPECT_TRUE(std::equal(applied.ranges[0].bytes.begin(), applied.ranges[0].bytes.begin() + Hdcp, a.begin()));
  }
}

backup::BoardBackup Backup(const Bytes& contents, std::uint16_t device_id = 0x0531, const char* part = "ST M25P10",
                             std::uint32_t size = Window) {
  backup::BoardBackup b;
  b.bus = 1;
  b.vendor_id = 0x5A56;
  b.device_id = device_id;
  b.subsystem = 0x00014244;
  b.serial = true;
  b.strap = 11;
  b.part = part;
  b.part_size = size;
  b.contents = contents;
  return b;
}

TEST(OwnBytes, ARestoreGoesWholeOnlyOntoTheBoardItsOwnBytesFit) {
  using V = backup::RestorePlan::Verdict;
  const Bytes a = Pattern(4);
  Bytes damaged = a;  // a failed update: the image range rewritten, the HDCP area erased and partly back
  Each(damaged, 0, Hdcp, [](std::uint8_t v) { return std::uint8_t(v ^ 0x3C); });
  Each(damaged, Hdcp + 0x80, Window, [](std::uint8_t) { return 0xFF; });
  Bytes blank(Window, 0xFF);
  struct Case {
    const char* name;
    backup::BoardBackup board;
    bool other_board;
    V verdict;
    bool offers_other_board;
    bool keeps_board_hdcp;
  };
  const Case cases[] = {
      {"its own board, damaged by a failed update", Backup(damaged), false, V::Own, false, false},
      {"a sibling (other keys)", Backup(Sibling(a)), false, V::Refused, true, false},
      {"a sibling with --other-board", Backup(Sibling(a)), true, V::Replacement, false, true},
      {"a blank board", Backup(blank), false, V::Unprovable, false, false},
      {"another part", Backup(a, 0x0531, "ST M25P05", 0x10000), true, V::Refused, false, false},
      {"another chip", Backup(a, 0x0521), true, V::Refused, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const backup::RestorePlan plan = backup::PlanRestore(Backup(a), c.board, c.other_board);
    EXPECT_EQ(plan.verdict, c.verdict);
    EXPECT_EQ(plan.other_board_helps, c.offers_other_board);
    EXPECT_EQ(plan.verdict == V::Refused || plan.verdict == V::Replacement, !plan.differences.empty());
    EXPECT_EQ(plan.verdict == V::Unprovable, !plan.note.empty()) << plan.note;
    if (plan.verdict == V::Refused) continue;
    const Bytes& src = plan.source.contents;
    EXPECT_TRUE(std::equal(src.begin(), src.begin() + Hdcp, a.begin())) << "the image range is the backup's";
    EXPECT_TRUE(std::equal(src.begin() + Hdcp, src.end(), (c.keeps_board_hdcp ? c.board.contents : a).begin() + Hdcp));
  }
  const backup::RestorePlan sibling = backup::PlanRestore(Backup(a), Backup(Sibling(a)), false);
  ASSERT_FALSE(sibling.differences.empty());
  EXPECT_NE(sibling.differences.back().find("HDCP area: "), std::string::npos) << sibling.differences.back();
  EXPECT_NE(sibling.differences.back().find(" of 1024 bytes of the board could not have come from the backup's"),
            std::string::npos)
      << sibling.differences.back();
}

}  // namespace
}  // namespace bbflash
