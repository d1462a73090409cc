/*
 * Checks the fixed agent status texts for each language against a table written out by hand. The
 * table feeds a parameterized test that looks up the texts by locale code and compares them one
 * field at a time; codes without an exact match must give the English set. A last test walks the
 * list of supported locales instead of the table, so a locale added there without texts of its own
 * is noticed.
 */
#include <gtest/gtest.h>

#include "storage/app_locale/agent_status_texts.hpp"
#include "storage/app_locale/supported_locales.hpp"

namespace vlm::app_locale {
namespace {

// One row of the table. The name becomes part of the gtest name, so it must be unique and hold
// only letters and digits.
struct StatusCase {
  std::string name;
  // A view is enough because the rows are built from string literals, which live as long as the
  // program.
  std::string_view locale;
  AgentStatusTexts expected;
};

// The texts are matched to the fields by position, so reordering the fields would put texts in the
// wrong places without a compile error. The set has to stand above kCases, which copies it while
// the program starts.
const AgentStatusTexts kEnglishTexts{
    "Cancelled",
    "Reply incomplete: cancelled",
    "The app restarted. Check the file transaction recovery results before continuing.",
    "The Agent completed the task.",
    "The Agent is waiting for your answer.",
    "The Agent is waiting for your approval.",
};

// The expected texts are repeated here on purpose and not taken from the code under test, so a
// changed wording has to be changed in both places.
const std::vector<StatusCase> kCases{
    {"SimplifiedChinese",
     "zh-CN",
     {"已取消", "本轮回复未完成：已取消", "应用已重启。请先检查文件事务恢复结果，再继续。", "Agent 任务已完成。",
      "Agent 正在等待你的回答。", "Agent 正在等待你的批准。"}},
    {"English", "en", kEnglishTexts},
    {"Japanese",
     "ja",
     {"キャンセルされました", "応答は完了していません：キャンセルされました",
      "アプリが再起動しました。ファイル操作の復旧結果を確認してから続行してください。",
      "エージェントのタスクが完了しました。", "エージェントが回答を待っています。", "エージェントが承認を待っています。"}},
    {"Korean",
     "ko",
     {"취소됨", "응답이 완료되지 않았습니다: 취소됨",
      "앱이 다시 시작되었습니다. 계속하기 전에 파일 작업 복구 결과를 확인하세요.", "에이전트 작업이 완료되었습니다.",
      "에이전트가 답변을 기다리고 있습니다.", "에이전트가 승인을 기다리고 있습니다."}},
    {"German",
     "de",
     {"Abgebrochen", "Antwort unvollständig: abgebrochen",
      "Die App wurde neu gestartet. Prüfe vor dem Fortfahren die Wiederherstellung der Dateioperationen.",
      "Der Agent hat die Aufgabe abgeschlossen.", "Der Agent wartet auf deine Antwort.",
      "Der Agent wartet auf deine Freigabe."}},
    {"French",
     "fr",
     {"Annulé", "Réponse incomplète : annulée",
      "L’application a redémarré. Vérifiez le résultat de la récupération des opérations sur les fichiers avant de "
      "continuer.",
      "L’agent a terminé la tâche.", "L’agent attend votre réponse.", "L’agent attend votre approbation."}},
    {"Spanish",
     "es",
     {"Cancelado", "Respuesta incompleta: cancelada",
      "La aplicación se ha reiniciado. Comprueba el resultado de la recuperación de las operaciones con archivos "
      "antes de continuar.",
      "El agente ha completado la tarea.", "El agente espera tu respuesta.", "El agente espera tu aprobación."}},
    {"BrazilianPortuguese",
     "pt-BR",
     {"Cancelado", "Resposta incompleta: cancelada",
      "O aplicativo foi reiniciado. Confira o resultado da recuperação das operações com arquivos antes de continuar.",
      "O agente concluiu a tarefa.", "O agente aguarda sua resposta.", "O agente aguarda sua aprovação."}},
    {"Russian",
     "ru",
     {"Отменено", "Ответ не завершён: отменено",
      "Приложение перезапущено. Прежде чем продолжить, проверьте результат восстановления файловых операций.",
      "Агент завершил задачу.", "Агент ждёт вашего ответа.", "Агент ждёт вашего одобрения."}},
    {"Italian",
     "it",
     {"Annullato", "Risposta incompleta: annullata",
      "L’app è stata riavviata. Controlla il risultato del ripristino delle operazioni sui file prima di continuare.",
      "L’agente ha completato l’attività.", "L’agente attende la tua risposta.", "L’agente attende la tua approvazione."}},
    // Anything that is not exactly one of the codes speaks English.
    {"UpperCaseFrenchFallsBackToEnglish", "FR", kEnglishTexts},
    {"FrenchWithRegionFallsBackToEnglish", "fr-FR", kEnglishTexts},
    {"EmptyCodeFallsBackToEnglish", "", kEnglishTexts},
    {"PortugueseWithoutRegionFallsBackToEnglish", "pt", kEnglishTexts},
    {"LowerCaseChineseRegionFallsBackToEnglish", "zh-cn", kEnglishTexts},
};

// Compares field by field, so a failure shows which text differs, and goes on after the first
// difference. A new field must be added here or it goes unchecked.
void expect_texts(const AgentStatusTexts& got, const AgentStatusTexts& want) {
  EXPECT_EQ(got.cancelled, want.cancelled);
  EXPECT_EQ(got.reply_cancelled, want.reply_cancelled);
  EXPECT_EQ(got.app_restarted, want.app_restarted);
  EXPECT_EQ(got.task_completed, want.task_completed);
  EXPECT_EQ(got.awaiting_answer, want.awaiting_answer);
  EXPECT_EQ(got.awaiting_approval, want.awaiting_approval);
}

class AgentStatusTextsOf : public ::testing::TestWithParam<StatusCase> {};

TEST_P(AgentStatusTextsOf, GivesTheLocalesTexts) {
  // Puts the code in the failure message, because the expectations are in a helper and would
  // otherwise show only its lines.
  SCOPED_TRACE(std::string(GetParam().locale));
  expect_texts(agent_status_texts(GetParam().locale), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, AgentStatusTextsOf, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

TEST(AgentStatusTexts, EverySupportedLocaleHasItsOwnSetBesideEnglish) {
  const auto& english = agent_status_texts("en");
  for (const auto& locale : kSupportedLocales) {
    if (locale.code == "en") continue;
    // A locale with no texts of its own falls back to English and would give the same restart
    // sentence, so a difference proves that a separate set exists. One field is enough for that;
    // the exact wording of the locales in the table is checked above.
    EXPECT_NE(agent_status_texts(locale.code).app_restarted, english.app_restarted) << locale.code;
  }
}

}  // namespace
}  // namespace vlm::app_locale
