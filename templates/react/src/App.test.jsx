import { describe, expect, it } from 'vitest';
import { renderToString } from 'react-dom/server';
import App from './App.jsx';

describe('App', () => {
  it('renders the title', () => {
    expect(renderToString(<App />)).toContain('{{name}}');
  });

  it('starts with zero clicks', () => {
    expect(renderToString(<App />)).toMatch(/Clicked (<!-- -->)?0(<!-- -->)? times/);
  });
});
