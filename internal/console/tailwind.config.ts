import type { Config } from 'tailwindcss';

// The console's dark theme: every element is coloured by one of these roles.
export default {
  content: ['./index.html', './src/**/*.{ts,tsx}'],
  darkMode: 'class',
  theme: {
    extend: {
      colors: {
        surface: '#121415',
        'on-surface': '#e2e2e4',
        'surface-container-lowest': '#0d0e10',
        'on-surface-variant': '#c1c7cc',
        'surface-container-low': '#1a1c1d',
        outline: '#8b9196',
        'surface-container': '#1e2021',
        'outline-variant': '#41484c',
        'surface-container-high': '#282a2c',
        primary: '#304451',
        'on-primary': '#ffffff',
        'primary-fixed': '#c4e7ff',
        'primary-container': '#7495ab',
        secondary: '#202629',
        'on-secondary': '#113447',
        'secondary-container': '#2a4a5f',
        tertiary: '#ecbe8d',
        'on-tertiary': '#462a05',
        'tertiary-container': '#b2895c',
        'on-tertiary-container': '#3e2401',
        'tertiary-fixed': '#ffddba',
        error: '#ffb4ab',
        'on-error': '#690005',
        'error-container': '#93000a',
        'v-allow': '#22c55e',
      },
      fontFamily: {
        body: ['Figtree', 'ui-sans-serif', 'system-ui', 'sans-serif'],
        headline: ['Figtree', 'ui-sans-serif', 'system-ui', 'sans-serif'],
        label: ['Figtree', 'ui-sans-serif', 'system-ui', 'sans-serif'],
        sans: ['Figtree', 'ui-sans-serif', 'system-ui', 'sans-serif'],
        mono: ['"JetBrains Mono"', 'ui-monospace', 'SFMono-Regular', 'monospace'],
      },
      fontSize: {
        'headline-md': ['32px', { lineHeight: '1.2', letterSpacing: '-0.01em', fontWeight: '600' }],
        'label-caps': ['12px', { lineHeight: '1', letterSpacing: '0.1em', fontWeight: '700' }],
      },
      boxShadow: {
        elevated: '0 6px 20px -4px rgb(0 0 0 / 0.7)',
      },
    },
  },
  plugins: [],
} satisfies Config;
