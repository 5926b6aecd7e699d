// The page's lint: React's rules for hooks (their recommended set), so that every effect and
// callback lists what it reads. It has a toolchain of its own because the TypeScript parser needs
// the compiler interface of TypeScript 5, which the TypeScript 7 of the build does not offer.
import tseslint from 'typescript-eslint';
import reactHooks from 'eslint-plugin-react-hooks';

export default [
  { ignores: ['dist/**', 'test-results/**', 'playwright-report/**', 'lint/**'] },
  {
    files: ['**/*.{ts,tsx}'],
    languageOptions: { parser: tseslint.parser, parserOptions: { ecmaFeatures: { jsx: true } } },
    plugins: { 'react-hooks': reactHooks },
    rules: reactHooks.configs.recommended.rules,
  },
];
