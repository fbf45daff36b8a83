// The page's JSON forms of the AI settings' records; see wire.h.
#include "core/services/ai/wire.h"

namespace kestiva::services::ai {

// The page learns only whether a key exists through hasKey; the key itself is not written.
OrderedJson ToJSON(const AIConfig& c) {
  OrderedJson j = OrderedJson::object();
  j["id"] = c.Config.ID;
  j["name"] = c.Config.Name;
  j["provider"] = c.Config.Provider;
  j["baseUrl"] = c.Config.BaseURL;
  j["model"] = c.Config.Model;
  j["hasKey"] = c.HasKey;
  // Null stands for no model list at all, which the page can tell apart from an empty one.
  j["models"] = c.Models ? OrderedJson(*c.Models) : OrderedJson(nullptr);
  return j;
}

OrderedJson ToJSON(const AIGroupAssignment& a) {
  return {{"groupId", a.GroupID}, {"groupName", a.GroupName}, {"configId", a.ConfigID}, {"configName", a.ConfigName}};
}

OrderedJson ToJSON(const AITestResult& r) {
  return {{"ok", r.OK}, {"message", r.Message}, {"model", r.Model}, {"latencyMs", r.LatencyMs}};
}

// A concordance of -1 goes out unchanged, so the page has to treat it as "no pairs" and not as a
// share.
OrderedJson ToJSON(const RankerScore& s) {
  return {{"label", s.Label}, {"concordance", s.Concordance}, {"pairs", s.Pairs}, {"done", s.Done}, {"bad", s.Bad}};
}

OrderedJson ToJSON(const AIRankStatus& s) {
  OrderedJson j = OrderedJson::object();
  j["applied"] = s.Applied;
  if (s.Score) {
    j["score"] = {{"rules", ToJSON(s.Score->Rules)}, {"model", ToJSON(s.Score->Model)}, {"verdict", s.Score->Verdict}};
  } else {
    // Without a score the same shape is sent from default values (blank labels, concordance -1,
    // zero counts), so the page can read score.rules and score.model without testing for null.
    j["score"] = {{"rules", ToJSON(RankerScore{})}, {"model", ToJSON(RankerScore{})}, {"verdict", ""}};
  }
  return j;
}

OrderedJson ToJSON(const db::Directive& d) {
  return {{"id", d.ID},         {"groupId", d.GroupID}, {"kind", d.Kind},     {"title", d.Title},
          {"matcher", d.Matcher}, {"spec", d.Spec},       {"source", d.Source}, {"isActive", d.IsActive}};
}

}  // namespace kestiva::services::ai
