export { translate, translateIn, joinList, formatNumber } from "./translate";
export { errorText, errorTextIn, isErrorObject, translateDetail, type ErrorObject } from "./errorText";
export { currentLocale, localeState, applyLocaleState, subscribeLocale, type LocaleState } from "./localeStore";
export { startLocale, loadLocale, saveLocale, useLocaleState, useCurrentLocale, useLocaleSaver, LANGUAGE_KEY } from "./localeSync";
export { SUPPORTED_LOCALES, detectLocale, localeFromTag, isSupportedLocale, nativeLocaleName, type LocaleCode } from "./locales";
