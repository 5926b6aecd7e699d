import { createContext, useContext } from 'react';
import type { Language } from './lib/types';

// Views outside the root see English.
export const LanguageContext = createContext<Language>('en');

export const useLanguage = () => useContext(LanguageContext);
