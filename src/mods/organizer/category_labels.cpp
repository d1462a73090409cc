/*
 * Turns locale texts, install names and file lists into category labels by looking up one fixed
 * table of languages and columns. A locale is first reduced to a row; a category is then a column
 * index, shared by the label table and the keyword table. derive_category_tags goes from keywords
 * and file extensions to labels, while mod_category_label goes from a label back to its column and
 * out again in another language. Nothing here changes after start, so returned row pointers and
 * references stay valid.
 */
#include "mods/organizer/category_labels.hpp"

#include <nlohmann/json.hpp>

#include "core/util/ascii_text.hpp"
#include "core/util/unicode_text.hpp"

namespace vlm::mod_organizer {

namespace {

constexpr std::size_t kMaxPrimarySubtagBytes = 15;

// The column order is a contract: 0 to 4 follow kKeywords, 5 is kOtherColumn, and 6 to 11 are the
// specific labels that mod_category_label recognises. English must stay first, because the
// fallbacks return kRows[0].
constexpr std::array<CategoryLabelRow, 14> kRows{{
    {"en",
     {"Visuals", "Localization", "Gameplay", "Audio", "Framework", "Other", "Texture Pack", "Character Replacement",
      "Sound Overhaul", "Performance Fix", "UI Overhaul", "Weapon Pack"}},
    {"zh-Hans",
     {"视觉增强", "本地化", "玩法", "音频", "框架", "其他", "材质包", "角色替换", "音效重制", "性能修复", "界面重制",
      "武器包"}},
    {"zh-Hant",
     {"視覺增強", "在地化", "玩法", "音效", "框架", "其他", "材質包", "角色替換", "音效重製", "效能修正", "介面重製",
      "武器包"}},
    {"ja",
     {"ビジュアル", "ローカライズ", "ゲームプレイ", "サウンド", "フレームワーク", "その他", "テクスチャパック",
      "キャラクター差し替え", "サウンド刷新", "パフォーマンス修正", "UI刷新", "武器パック"}},
    {"ko",
     {"그래픽", "현지화", "게임플레이", "오디오", "프레임워크", "기타", "텍스처 팩", "캐릭터 교체", "음향 개편", "성능 수정",
      "UI 개편", "무기 팩"}},
    {"fr",
     {"Graphismes", "Localisation", "Jouabilité", "Audio", "Framework", "Autres", "Pack de textures",
      "Remplacement de personnage", "Refonte audio", "Correctif de performances", "Refonte de l\u2019interface",
      "Pack d\u2019armes"}},
    {"de",
     {"Grafik", "Lokalisierung", "Spielmechanik", "Audio", "Framework", "Sonstiges", "Texturpaket", "Figurenersatz",
      "Audioüberarbeitung", "Leistungskorrektur", "UI-Überarbeitung", "Waffenpaket"}},
    {"es",
     {"Gráficos", "Localización", "Jugabilidad", "Audio", "Framework", "Otros", "Paquete de texturas",
      "Reemplazo de personaje", "Revisión de sonido", "Corrección de rendimiento", "Rediseño de interfaz",
      "Paquete de armas"}},
    {"pt",
     {"Gráficos", "Localização", "Jogabilidade", "Áudio", "Framework", "Outros", "Pacote de texturas",
      "Substituição de personagem", "Reformulação de áudio", "Correção de desempenho", "Reformulação de interface",
      "Pacote de armas"}},
    {"it",
     {"Grafica", "Localizzazione", "Giocabilità", "Audio", "Framework", "Altro", "Pacchetto texture",
      "Sostituzione personaggio", "Revisione audio", "Correzione prestazioni", "Revisione interfaccia", "Pacchetto armi"}},
    {"ru",
     {"Графика", "Локализация", "Игровой процесс", "Звук", "Фреймворк", "Прочее", "Пакет текстур", "Замена персонажа",
      "Переработка звука", "Исправление производительности", "Переработка интерфейса", "Набор оружия"}},
    {"pl",
     {"Grafika", "Lokalizacja", "Rozgrywka", "Dźwięk", "Framework", "Inne", "Pakiet tekstur", "Zamiana postaci",
      "Przebudowa dźwięku", "Poprawka wydajności", "Przebudowa interfejsu", "Pakiet broni"}},
    {"uk",
     {"Графіка", "Локалізація", "Ігровий процес", "Звук", "Фреймворк", "Інше", "Пакет текстур", "Заміна персонажа",
      "Переробка звуку", "Виправлення продуктивності", "Переробка інтерфейсу", "Набір зброї"}},
    {"tr",
     {"Grafikler", "Yerelleştirme", "Oynanış", "Ses", "Altyapı", "Diğer", "Doku paketi", "Karakter değişimi",
      "Ses yenilemesi", "Performans düzeltmesi", "Arayüz yenilemesi", "Silah paketi"}},
}};

struct KeywordCategory {
  std::string_view canonical;
  std::array<std::string_view, 4> keywords;
};

// An entry's position is its column in the label rows, so reordering this table alone would attach
// wrong labels. Keywords are matched as substrings of lower-cased text and must themselves be
// lower case.
constexpr std::array<KeywordCategory, 5> kKeywords{{
    {"Visuals", {"texture", "visual", "材质", "视觉"}},
    {"Localization", {"translation", "localization", "翻译", "汉化"}},
    {"Gameplay", {"gameplay", "balance", "玩法", "平衡"}},
    {"Audio", {"audio", "sound", "音乐", "音效"}},
    {"Framework", {"framework", "dependency", "前置", "框架"}},
}};

constexpr std::array<std::string_view, 5> kArchiveEndings{".7z", ".zip", ".rar", ".jar", ".pak"};

// Returns at least one part, even for an empty locale, so callers may read parts[0] unchecked. The
// views point into the caller's text.
std::vector<std::string_view> subtags(std::string_view locale) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto cut = locale.find('-', start);
    parts.push_back(locale.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return parts;
}

const CategoryLabelRow& row_named(std::string_view locale) {
  for (const auto& row : kRows) {
    if (row.locale == locale) return row;
  }
  return kRows[0];
}

void append_once(std::vector<std::string>& list, std::string_view label) {
  for (const auto& have : list) {
    if (have == label) return;
  }
  list.emplace_back(label);
}

}  // namespace

const CategoryLabelRow* mod_category_labels(std::string_view locale) {
  const auto parts = subtags(locale);
  const std::string primary = util::ascii_lowercase(parts[0]);
  // Chinese needs more than its primary subtag. All subtags are read before deciding, since a
  // script outranks a region wherever it stands: zh-Hans-HK gives zh-Hans, zh-HK gives zh-Hant,
  // and plain zh gives zh-Hans.
  if (primary == "zh") {
    bool hant = false;
    bool hans = false;
    bool region = false;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      const std::string tag = util::ascii_lowercase(parts[i]);
      hant = hant || tag == "hant";
      hans = hans || tag == "hans";
      region = region || tag == "tw" || tag == "hk" || tag == "mo";
    }
    if (hant) return &row_named("zh-Hant");
    if (hans) return &row_named("zh-Hans");
    return region ? &row_named("zh-Hant") : &row_named("zh-Hans");
  }
  if (primary.size() > kMaxPrimarySubtagBytes) return nullptr;
  for (const auto& row : kRows) {
    // Only the primary subtag is compared, so pt-BR finds the pt row. An underscore does not
    // split, so en_US stays whole and finds none.
    if (util::equal_ignoring_ascii_case(row.locale, primary)) return &row;
  }
  return nullptr;
}

const CategoryLabelRow& mod_category_row_or_english(std::string_view locale) {
  const auto* row = mod_category_labels(locale);
  return row ? *row : kRows[0];
}

std::string mod_category_for_name(std::string_view name, std::string_view locale) {
  const auto& row = mod_category_row_or_english(locale);
  for (std::size_t i = 0; i < kKeywords.size(); ++i) {
    // The match is exact, so "audio" in lower case falls through to the "Other" label; i serves as
    // the label column.
    if (kKeywords[i].canonical == name) return std::string(row.labels[i]);
  }
  return std::string(row.labels[kOtherColumn]);
}

std::vector<std::string> derive_category_tags(std::string_view locale, std::string_view name, std::string_view mod_type,
                                              const nlohmann::json& files) {
  // The space keeps a keyword from matching across the end of the name and the start of the mod
  // type.
  const std::string text = util::lower_case_full(std::string(name) + " " + std::string(mod_type));
  std::vector<std::string> labels;
  for (const auto& category : kKeywords) {
    for (const auto keyword : category.keywords) {
      if (text.find(keyword) != std::string::npos) {
        append_once(labels, mod_category_for_name(category.canonical, locale));
        // One hit settles a category, but the outer loop goes on, so an install can get several:
        // "HD Texture Sound Pack" gives Visuals and Audio in English.
        break;
      }
    }
  }
  const auto& row = mod_category_row_or_english(locale);
  if (files.is_array()) {
    for (const auto& file : files) {
      if (!file.is_object()) continue;
      const auto path = file.find("path");
      if (path == file.end() || !path->is_string()) continue;
      const auto& text_path = path->get_ref<const std::string&>();
      const auto dot = text_path.rfind('.');
      // "textures/Body.DDS" gives "dds". A path without a dot is taken whole, and one that ends in
      // a dot gives empty text and is skipped.
      const std::string extension = util::ascii_lowercase(dot == std::string::npos ? text_path : text_path.substr(dot + 1));
      if (extension.empty()) continue;
      // These are the Visuals and Audio columns; append_once avoids repeating a label that a
      // keyword already gave.
      if (extension == "dds" || extension == "tga") append_once(labels, row.labels[0]);
      if (extension == "wav" || extension == "ogg" || extension == "wem") append_once(labels, row.labels[3]);
    }
  }
  if (labels.empty()) labels.emplace_back(row.labels[kOtherColumn]);
  return labels;
}

std::optional<std::string> mod_category_label(std::string_view name, std::string_view locale) {
  const auto* row = mod_category_labels(locale);
  if (!row) return std::nullopt;
  std::string_view stem = name;
  const std::string lower_name = util::ascii_lowercase(name);
  // At most one ending is removed. Its length is cut from the original name, which works because
  // ASCII lower-casing keeps the byte count.
  for (const auto ending : kArchiveEndings) {
    if (lower_name.ends_with(ending)) {
      stem = name.substr(0, name.size() - ending.size());
      break;
    }
  }
  // The last separator counts, so earlier ones stay in the prefix. For German, "Foo -
  // Texture_Pack.zip" becomes the prefix "Foo" and the tail "texture pack", which is column 6 of
  // the English row, and the result is "Foo - Texturpaket".
  const auto cut = stem.rfind(" - ");
  const std::string_view prefix = cut == std::string_view::npos ? std::string_view{} : stem.substr(0, cut);
  std::string tail(util::trim_white_space(cut == std::string_view::npos ? stem : stem.substr(cut + 3)));
  for (char& c : tail) {
    if (c == '-' || c == '_') c = ' ';
  }
  tail = util::lower_case_full(tail);
  for (const auto& any : kRows) {
    // Starting at the specific columns leaves broad labels such as "Audio" unrecognised, so a mod
    // with just that name is not re-labelled.
    for (std::size_t column = kFirstSpecificColumn; column < kCategoryColumns; ++column) {
      if (util::lower_case_full(any.labels[column]) != tail) continue;
      std::string label(row->labels[column]);
      // Tests the separator rather than the prefix, because a name that begins with " - " has an
      // empty prefix and still keeps its separator.
      if (cut == std::string_view::npos) return label;
      return std::string(prefix) + " - " + label;
    }
  }
  return std::nullopt;
}

}  // namespace vlm::mod_organizer
